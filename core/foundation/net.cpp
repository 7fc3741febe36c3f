/*
 * Default no-cache settings, with only the request time-out taken from the argument.
 */
#include "core/foundation/net.h"

namespace flarepost {

NoCacheSessionSettings vireoNoCache(double timeout) {
  NoCacheSessionSettings s;
  s.timeoutInterval = timeout;
  return s;
}

}  // namespace flarepost
