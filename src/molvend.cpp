#include "kv.h"

NB_MODULE(molvend, m) {
    kv::init_module(m, "kavio_inference.molvend");
}
