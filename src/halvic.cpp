#include "kv.h"

KV_MODULE(halvic, m) {
    kv::init_module(m, "kavio_inference.halvic");
}
