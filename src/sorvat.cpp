#include "kv.h"

NB_MODULE(sorvat, m) {
    kv::init_module(m, "kavio_inference.sorvat");
}
