// Board wiring of the parts that are not modelled yet. Each part's own file
// replaces its stub here when it exists.
#include "sim/board.h"

namespace sim {


}  // namespace sim
