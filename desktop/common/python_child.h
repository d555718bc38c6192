#pragma once
// Small helpers every subsystem shares before anything starts Python: the environment of a
// Python child, safe folder names, one-file copies, wheel metadata readers, interpreter
// version tags and the path form of ._pth files. Stateless and thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/zip.h"

namespace qv {

using EnvList = std::vector<std::string>;

// The supported Python versions, in order.
extern const std::vector<std::string> supportedPythonVersions;

// The environment of every Python child: inherited Python, virtual-environment and app
// variables removed, user site-packages off, fault handler on, UTF-8 and unbuffered output.
EnvList cleanPythonEnv(const EnvList& environ);
// The current process's environment as a list.
EnvList currentEnviron();

// An identifier reduced to [A-Za-z0-9_-], never empty ("unknown").
std::string safeID(std::string_view text);

// Copies one file, creating the target's folder; the target is truncated first.
Status copyFile(const std::string& source, const std::string& target);

// The lexical relative path from folder base to target, "/"-separated.
Result<std::string> relativePthPath(const std::string& base, const std::string& target);

// The two- or three-digit version tag of a portable interpreter folder ("311").
Result<std::string> pythonTag(const std::string& folder);

// The top-level module of a wheel (top_level.txt, else the METADATA name).
Result<std::string> readWheelModule(const std::string& wheel);
// The wheel's Requires-Python text (empty when it has none).
Result<std::string> readWheelPythonRequirement(const std::string& wheel);
// ">=3.N,<3.N+1" for a trimmed "3.N" whose N reads as a decimal integer (leading zeros
// dropped, a sign allowed); empty for anything else. A build file's requirement.
std::string pythonRequirement(std::string_view version);
// One of the supported versions implied by a requirement, or empty.
std::string pythonVersionFromRequirement(std::string_view requirement);

// The most readZipFile takes into memory: metadata files and host.json are small, a larger
// entry is refused rather than inflated.
inline constexpr std::uint64_t zipFileReadLimit = 16 * 1024 * 1024;
// The whole content of one entry; damaged data, a checksum mismatch or more than
// zipFileReadLimit bytes is an error.
Result<std::string> readZipFile(const ZipArchive& archive, const ZipEntry& entry);

}  // namespace qv
