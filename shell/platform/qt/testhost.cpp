/*
 * When VELLOR_TESTHOST is defined, keeps one process-wide Options object, made on first call.
 */
#include "../testhost.h"

#ifdef VELLOR_TESTHOST
namespace vellor::shell::testhost {
Options& options() {
    static Options o;
    return o;
}
}  // namespace vellor::shell::testhost
#endif
