// Stands in for the studio in the job tests: starts a program as a job, its output on this
// program's own standard output, and waits for it until it is killed.
//   job_studio <helper> <program> [args...]
#include <cstdio>
#include <string>
#include <vector>

#include "python_job.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <helper> <program> [args...]\n", argv[0]);
    return 2;
  }
  qv::JobOptions o;
  o.helper = argv[1];
  o.program = argv[2];
  o.args.assign(argv + 3, argv + argc);
  o.stdOut = qv::Redirect::fd(1);
  o.stdErr = qv::Redirect::fd(2);
  auto job = qv::PythonJob::start(o);
  if (!job) {
    std::fprintf(stderr, "%s\n", job.error().message().c_str());
    return 1;
  }
  auto status = job->wait(nullptr);
  std::printf("ended %s\n", status ? status->text().c_str() : status.error().message().c_str());
  return 0;
}
