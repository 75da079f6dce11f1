#include "kv.h"

KV_MODULE(tilmar, m) {
    kv::init_module(m, "kavio_inference.tilmar");
}
