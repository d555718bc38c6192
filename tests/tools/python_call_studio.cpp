// Stands in for the studio in the Python call tests: starts one eval call as the link does
// and waits for it, so a test can kill this program mid-call.
//   python_call_studio <helper> <python> <project folder> <code>
#include <cstdio>
#include <string>

#include "ai/python.h"
#include "common/python_child.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <helper> <python> <project folder> <code>\n", argv[0]);
    return 2;
  }
  const std::string& script = qv::aiPythonCallScript();
  if (script.empty()) {
    std::fprintf(stderr, "no call script\n");
    return 1;
  }
  qv::pythonCallLaunch launch;
  launch.jobHelper = argv[1];
  launch.python = argv[2];
  launch.projectFolder = argv[3];
  launch.projectName = "studio";
  launch.operation = "eval_python";
  launch.arguments = qv::json::Value{{"code", argv[4]}};
  launch.environ = qv::currentEnviron();
  launch.script = script;
  auto call = qv::launchPythonCall(launch);
  if (!call) {
    std::fprintf(stderr, "%s\n", call.error().message().c_str());
    return 1;
  }
  std::printf("directory %s\n", (*call)->directory.c_str());
  std::fflush(stdout);
  std::printf("%s\n", qv::json::write((*call)->finish()).c_str());
  return 0;
}
