// The relay sender (login, frames, keep-alives) and the control-packet reader.
#pragma once

#include <cstddef>

struct comp_desc_t;

void* RELAY_thread(void* unused);
void* TB_thread(void* unused);

using tb_handler_t = void (*)(const unsigned char* payload, size_t len);
void TB_register(unsigned type, size_t payloadLen, tb_handler_t fn);
void TB_unregister(unsigned type);

extern const comp_desc_t RELAY_comp;
extern const comp_desc_t TB_comp;
