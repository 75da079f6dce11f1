#include "kv.h"

NB_MODULE(pavline, m) {
    kv::init_module(m, "kavio_inference.pavline");
}
