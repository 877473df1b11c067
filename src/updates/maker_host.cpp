// The maker's web host, the one place the build's WF_MAKER_HOST is read. It
// stands alone so that a program linked with another definition of
// maker_host() (a test built for another host) takes that one.
#include "updates/updates.hpp"

#ifndef WF_MAKER_HOST
#error "WF_MAKER_HOST names the maker's web host"
#endif

namespace updates {

std::string_view maker_host() { return WF_MAKER_HOST; }

}  // namespace updates
