// Choices in how the game-playing components are wired that no configuration key
// offers: only a benchmark flips them, to measure one component against a plainer
// stand-in on the same universe.
#pragma once

namespace app {

struct GameWiring {
  // Traders take the top-ranked route and nothing is learned from their round trips:
  // the baseline the route learner has to beat.
  bool HeuristicRoutes = false;
};

}  // namespace app
