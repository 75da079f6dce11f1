#include "kv.h"

KV_MODULE(kestin, m) {
    kv::init_module(m, "kavio_inference.kestin");
}
