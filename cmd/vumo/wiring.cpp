#include "serve.hpp"

namespace vumo::cmd {

// Every service and loop of the application object that exists is named
// here; an empty member stands for one that is not there yet (the
// application object then uses its do-nothing form).
app::Wiring ProgramWiring() {
  app::Wiring w;
  return w;
}

StartupTasks ProgramStartupTasks() {
  StartupTasks t;
  return t;
}

}  // namespace vumo::cmd
