#include "kv.h"

NB_MODULE(halvic, m) {
    kv::init_module(m, "kavio_inference.halvic");
}
