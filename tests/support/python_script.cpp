/*
 * Writes the code to a script file and has the shell run python3 on it; a failed launch or an end
 * by signal counts as failure too.
 */
#include "tests/support/python_script.h"

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace test_support {

bool run_python(std::string_view code) {
  TempDir dir;
  write_file(dir / "fixture.py", code);
  std::string command = "python3 '" + (dir / "fixture.py").string() + "'";
  int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test_support
