// A run's chain of parents and the ids of the runs that depend on it, read for the run's page
// without reading each run whole.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/store/record_helpers.h"
#include "internal/store/store.h"

namespace brevane::store {

base::Result<std::vector<int64_t>> Store::DependentIds(int64_t run_id) {
  auto rd = BRV_TRY(Reading());
  // The same runs and order as Dependents.
  return recs::Rows<int64_t>(
      rd.conn(),
      "SELECT id FROM runs WHERE (parent_id=?1 OR base_id=?1) AND id<>?1 AND status NOT IN "
      "('deleted','failed','canceled') ORDER BY started_at ASC, id ASC",
      [](const Stmt& st) { return st.Int(0); }, run_id);
}

base::Result<std::vector<RunLink>> Store::ParentLinks(int64_t id, int most) {
  auto rd = BRV_TRY(Reading());
  // Each step joins the parent's row by its id; a cycle of parents goes round until `most`.
  return recs::Rows<RunLink>(
      rd.conn(),
      "WITH RECURSIVE chain(id, parent_id, type, dir_name, status, depth) AS ("
      "SELECT id, parent_id, type, dir_name, status, 1 FROM runs WHERE id=?1 "
      "UNION ALL SELECT r.id, r.parent_id, r.type, r.dir_name, r.status, chain.depth+1 "
      "FROM chain JOIN runs r ON r.id=chain.parent_id WHERE chain.depth<?2) "
      "SELECT id, type, dir_name, status FROM chain ORDER BY depth DESC",
      [](const Stmt& st) {
        return RunLink{st.Int(0), st.Text(1), st.Text(2), st.Text(3)};
      },
      id, int64_t{most});
}

}  // namespace brevane::store
