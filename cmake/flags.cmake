# Project-wide compile flags shared by every flavour.
add_compile_options(-Wall -Wextra -Werror)
# 32-bit targets must survive 2038 and large files; harmless on 64-bit.
add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64 _GNU_SOURCE)

if(KESTRAD_SANITIZE)
  add_compile_options(-fsanitize=${KESTRAD_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KESTRAD_SANITIZE})
endif()
if(KESTRAD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)

# kestrad_subsystem(<target> DEPS <libs...>): a static library from every .cpp
# of the current directory. Files are globbed so that parallel work on one
# subsystem does not fight over a source list.
function(kestrad_subsystem target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs "${CMAKE_CURRENT_SOURCE_DIR}/${x}")
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()
