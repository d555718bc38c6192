// Stands in for the studio in the job tests: starts a program as a job, its output on this
// program's own standard output, and waits for it until it is killed. The job is started
// by the helper directly, or by a job server.
//   job_studio --helper|--server <helper> <program> [args...]
#include <cstdio>
#include <string>
#include <vector>

#include "common/python_job.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s --helper|--server <helper> <program> [args...]\n", argv[0]);
    return 2;
  }
  const bool viaServer = std::string(argv[1]) == "--server";
  qv::JobOptions o;
  o.helper = argv[2];
  o.program = argv[3];
  o.args.assign(argv + 4, argv + argc);
  o.stdOut = qv::Redirect::fd(1);
  o.stdErr = qv::Redirect::fd(2);
  qv::Result<qv::JobServer> server = qv::fail("");
  if (viaServer) server = qv::JobServer::start(o.helper);
  if (viaServer && !server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  auto job = viaServer ? server->startJob(o) : qv::PythonJob::start(o);
  if (!job) {
    std::fprintf(stderr, "%s\n", job.error().message().c_str());
    return 1;
  }
  auto status = job->wait(nullptr);
  std::printf("ended %s\n", status ? status->text().c_str() : status.error().message().c_str());
  return 0;
}
