# cmake -DIN=<file> -DOUT=<cpp> -DFUNC=<name> -P embed_text.cmake
# Writes a source file whose function FUNC returns IN's bytes as a
# web_page_t, so the program serves the file without reading it at run time.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
get_filename_component(name "${IN}" NAME)
file(WRITE "${OUT}.tmp"
  "// Generated at build time from ${name}; not edited by hand.\n"
  "#include \"app/web_pages.h\"\n"
  "namespace {\nconst unsigned char kText[] = {${body}};\n}  // namespace\n"
  "web_page_t ${FUNC}() { return {reinterpret_cast<const char*>(kText), sizeof kText}; }\n")
file(RENAME "${OUT}.tmp" "${OUT}")
