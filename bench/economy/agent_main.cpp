// Halcyra as it is, except that traders take the top-ranked route and learn nothing:
// the economy benchmark's baseline for the route learner.
#include "app/startup.h"

int main(int argc, char** argv) { app::Run(argc, argv, app::GameWiring{.HeuristicRoutes = true}); }
