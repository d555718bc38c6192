/*
 * Sets up what tests of Python tools need on disk and on the network: a virtual environment,
 * package metadata with its files, and a port number. The suite fixture keeps one environment in
 * static members, so its cost is paid once per suite and not per test.
 */
#include "support/fake_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"

namespace fs = std::filesystem;

namespace qv::testing {

// The error stream is joined to the output so that a failed run shows its own complaint in the
// test message; a run that never started shows the error instead. The run is given one minute.
std::string isolatedPython(const fs::path& where) {
  auto made = run(Context::withTimeout(Context::background(), std::chrono::minutes(1)),
                  {.program = "/usr/bin/python3", .args = {"-m", "venv", "--without-pip", where.string()},
                   .stdErr = Redirect::toStdout()});
  EXPECT_TRUE(made && made->status.success()) << (made ? made->out : made.error().message());
  return made && made->status.success() ? (where / "bin/python3").string() : std::string();
}

void writeFakeTool(const fs::path& folder, const std::string& distName, const std::string& metadataName,
                   const std::string& version, const std::vector<std::pair<std::string, std::string>>& files) {
  // distName "my_tool" at version "1.0" gives "my_tool-1.0.dist-info".
  const fs::path info = folder / (distName + "-" + version + ".dist-info");
  fs::create_directories(info);
  std::ofstream(info / "METADATA") << "Metadata-Version: 2.1\nName: " << metadataName << "\nVersion: " << version
                                   << "\n";
  for (const auto& [path, content] : files) {
    fs::create_directories((folder / path).parent_path());
    std::ofstream(folder / path) << content;
  }
}

void IsolatedPythonSuite::SetUpTestSuite() {
  venvDir = std::make_unique<TempDir>();
  python = isolatedPython(venvDir->path() / "venv");
}

// Static members outlive the suite, so they are emptied here by hand.
void IsolatedPythonSuite::TearDownTestSuite() {
  venvDir.reset();
  python.clear();
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which makes bind pick a free one; getsockname then reads back which it
  // was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace qv::testing
