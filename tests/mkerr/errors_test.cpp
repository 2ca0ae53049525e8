// quarnel-mkerr's refusals and warnings: messages, exit status, and no report where it failed.
#include "chain_run.h"

namespace quarnel::test {
namespace {} // namespace
} // namespace quarnel::test
