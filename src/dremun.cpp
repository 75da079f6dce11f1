#include "kv.h"

NB_MODULE(dremun, m) {
    kv::init_module(m, "kavio_inference.dremun");
}
