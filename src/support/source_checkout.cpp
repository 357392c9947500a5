#include "support/source_checkout.hpp"

#ifndef PLORIN_SOURCE_CHECKOUT
#define PLORIN_SOURCE_CHECKOUT ""
#endif

namespace support {
std::string_view source_checkout() { return PLORIN_SOURCE_CHECKOUT; }
}
