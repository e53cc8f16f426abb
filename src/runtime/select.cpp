/*
 * Seeds a small, fast generator once from the system's random device.
 */
#include "runtime/select.hpp"

namespace tandrel::runtime {

std::minstd_rand make_select_rng() {
  std::random_device seed;
  return std::minstd_rand(seed());
}

}  // namespace tandrel::runtime
