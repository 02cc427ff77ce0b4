#include "internal/store/users_admin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/records_test_util.h"
#include "internal/store/store.h"

namespace brevane::store {
namespace {

using rectest::CatalogueTest;

class UsersAdminTest : public CatalogueTest {
 protected:
  User Make(const std::string& name, const std::string& role, bool disabled = false) {
    User u;
    u.username = name;
    u.role = role;
    u.disabled = disabled;
    EXPECT_TRUE(store_->CreateUser(u).has_value());
    return u;
  }
  int64_t Admins() { return store_->CountAdmins().value(); }
};

TEST_F(UsersAdminTest, LastActiveAdminCannotBeDemotedOrLockedButOthersCan) {
  User a = Make("alice", "admin");
  User b = Make("bob", "admin", /*disabled=*/true);
  User demoted = a;
  demoted.role = "operator";
  auto st = UsersAdmin::UpdateUserKeepingAdmin(*store_, demoted);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrLastActiveAdmin()));
  User locked = a;
  locked.disabled = true;
  EXPECT_FALSE(UsersAdmin::UpdateUserKeepingAdmin(*store_, locked).has_value());
  // A change that keeps the admin active passes, and so does locking the already locked admin.
  User renamed = a;
  renamed.email = "a@example.org";
  EXPECT_TRUE(UsersAdmin::UpdateUserKeepingAdmin(*store_, renamed).has_value());
  EXPECT_TRUE(UsersAdmin::UpdateUserKeepingAdmin(*store_, b).has_value());
  EXPECT_EQ(store_->GetUser(a.id)->email, "a@example.org");
  EXPECT_EQ(Admins(), 1);
  // Deleting the locked admin is refused while only one active admin is left.
  auto del = UsersAdmin::DeleteUserKeepingAdmin(*store_, b.id);
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(base::Is(del.error(), ErrLastAdmin()));
  User viewer = Make("vera", "viewer");
  EXPECT_TRUE(UsersAdmin::DeleteUserKeepingAdmin(*store_, viewer.id).has_value());
  EXPECT_TRUE(base::Is(UsersAdmin::DeleteUserKeepingAdmin(*store_, viewer.id).error(), ErrNotFound()));
  User ghost = a;
  ghost.id = 9999;
  EXPECT_TRUE(base::Is(UsersAdmin::UpdateUserKeepingAdmin(*store_, ghost).error(), ErrNotFound()));
}

// Two admins demote each other at the same moment, many times over: exactly one demotion wins
// each round, so an active admin is always left.
TEST_F(UsersAdminTest, ConcurrentDemotionsLeaveOneActiveAdmin) {
  for (int round = 0; round < 40; ++round) {
    User x = Make("x" + std::to_string(round), "admin");
    User y = Make("y" + std::to_string(round), "admin");
    // Leave exactly these two active.
    auto all = store_->ListUsers();
    ASSERT_TRUE(all.has_value());
    for (User u : *all) {
      if (u.id != x.id && u.id != y.id && u.role == "admin" && !u.disabled) {
        u.role = "viewer";
        ASSERT_TRUE(store_->UpdateUser(u).has_value());
      }
    }
    ASSERT_EQ(Admins(), 2);
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    auto demote = [&](User u) {
      while (!go.load()) std::this_thread::yield();
      u.role = "viewer";
      if (UsersAdmin::UpdateUserKeepingAdmin(*store_, u).has_value()) ++ok;
    };
    std::thread t1(demote, x), t2(demote, y);
    go = true;
    t1.join();
    t2.join();
    EXPECT_EQ(ok.load(), 1) << "round " << round;
    EXPECT_EQ(Admins(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace brevane::store
