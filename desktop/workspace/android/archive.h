#pragma once
// Project packages: a project folder as a ZIP archive (".wqv", or ".qvplug" for plug-ins)
// built in memory, sent as a download or written to the export folder, and imported as a
// new project that appears only once the whole package has been unpacked.
#include <cstdint>
#include <functional>
#include <string>

#include <Poco/Net/HTTPServerResponse.h>

#include "base/error.h"
#include "workspace/android/form.h"
#include "workspace/app_export.h"

namespace qv {

class developerService;

inline constexpr std::uint64_t androidPackageLimit = 50ull << 20;
inline constexpr size_t androidPackageFileLimit = 2000;

// The package bytes of the project.
Result<std::string> buildAndroidProjectArchive(const developerService& service, const std::string& name);
// Builds and sends the package as a download; an error means nothing was sent.
Status exportAndroidProject(const developerService& service, Poco::Net::HTTPServerResponse& resp,
                            const std::string& name, const std::string& extension);
// Builds the package and writes it to a free name in the export folder.
Result<appExportResult> exportAndroidProjectFile(const developerService& service, const std::string& name,
                                                 const std::string& extension);
// The package of the form's part "data" as the project the query value "zip" names.
Status importAndroidProject(const developerService& service, const androidForm& form);

// Test seam: called with the project folder just before the unpacked package is moved there.
extern std::function<void(const std::string& projectFolder)> androidImportBeforeRename;

}  // namespace qv
