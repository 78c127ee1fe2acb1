// Package URLs ("pkg:TYPE/NAMESPACE/NAME@VERSION#SUBPATH") for the four
// ecosystems the supply-chain check knows (npm, pypi, cargo, golang): made
// only for packages from their ecosystem's public default registry, with a
// version only when it names one exact release. Also the URL rebuilt from a
// package-risk answer record and the keys that pair answers with requests.
// Depends on lib/regex and the shell analysis' install record only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/morvellanobserve/shellcmd/shellcmd.h"

namespace wispen::supplychain {

// The public addresses the check compares with. Filled from the build
// settings; tests replace them. An empty list or text matches nothing, so a
// build without them treats every named registry or proxy as not public.
struct PublicAddresses {
  std::vector<std::string> NPM;   // npm's registry origin and Yarn's mirror
  std::vector<std::string> PyPI;  // the simple index under its current and former host
  std::string GoProxy;            // the public Go module proxy
  // Module roots of Go import paths, keyed by their first element.
  std::vector<std::string> GoThreeElementHosts;  // host/owner/repository
  std::vector<std::string> GoTwoElementHosts;    // host/repository
  std::string GoProjectHost;    // with "x" as second element: host/x/repository
  std::string GoVersionedHost;  // two elements when the second holds ".v", else three
};
extern PublicAddresses Public;

// The package URL of one install, whether it names one exact release, and
// whether one was made (only for source "registry", a name, and the public
// default registry of npm, pypi, cargo or golang).
struct PURLResult {
  std::string URL;
  bool Exact = false;
  bool Made = false;
};
PURLResult PURL(const morvellanobserve::shellcmd::PackageInstall& install);

// The URL of a package record as the package-risk service returns it
// (namespace and version may be empty).
std::string recordPURL(std::string_view type, std::string_view ns, std::string_view name,
                       std::string_view version);

// The URL without subpath and qualifiers; with `drop_version` also without
// "@VERSION" (an "@" within the first five bytes is never taken for one).
std::string purlKey(std::string_view url, bool drop_version);

// Every byte but ASCII letters, digits and -_.~$&+:=@ as %XX (upper case).
std::string escapeSegment(std::string_view text);

// Within the package, exposed for tests.
bool publicRegistry(std::string_view ecosystem, std::string_view registry);
bool isOneOfURL(std::string_view text, const std::vector<std::string>& list);
std::string pypiName(std::string_view name);
std::string npmPath(std::string_view name);
std::string segmentsPath(std::string_view path);
struct GoModule {
  std::string Module, Subpath;
  bool OK = false;
};
GoModule goModule(std::string_view path);
struct ExactVersion {
  std::string Version;
  bool Exact = false;
};
ExactVersion exactSemver(std::string_view text);
ExactVersion exactCargo(std::string_view text);
ExactVersion exactGo(std::string_view text);
ExactVersion exactPyPI(std::string_view text);

}  // namespace wispen::supplychain
