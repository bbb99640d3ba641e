#pragma once

#include <string>
#include <vector>

// The local network in each desktop's list of proxy exceptions: while connected, a printer, the
// router or an intranet site must not be asked for through the far server, which cannot reach them.
// Plain C++, no Qt: the Windows registry code and its tests under Wine use it too.
namespace local_exceptions {

// As GNOME's ignore-hosts says it: names, CIDR ranges and a wildcard domain.
const std::vector<std::string>& gnome_entries();
// As KDE's NoProxyFor says it: a leading dot matches a domain and all beneath it.
const std::vector<std::string>& kde_entries();
// As Windows' ProxyOverride says it: no CIDR and no IPv6, only wildcards, and <local> for names
// without a dot.
const std::vector<std::string>& windows_entries();

// The list of entries of `own` that are not empty after trimming spaces.
std::vector<std::string> split(const std::string& own, char separator);
// `own` exactly as it is, then each of `wanted` that it does not hold yet (compared without case),
// once, each after `separator`.
std::string extended(const std::string& own, char separator, const std::vector<std::string>& wanted);
// The entries of `own`, then each of `wanted` that they do not hold yet, once.
std::vector<std::string> extended(std::vector<std::string> own, const std::vector<std::string>& wanted);

}  // namespace local_exceptions
