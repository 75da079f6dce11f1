#include "kv.h"

KV_MODULE(molvend, m) {
    kv::init_module(m, "kavio_inference.molvend");
}
