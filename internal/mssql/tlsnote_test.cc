// The note, once per catalogue, about SQL Server records saved with the default TLS mode from before
// it checked certificates: they no longer connect to a server with a self-signed certificate.

#include <gtest/gtest.h>

#include "internal/mssql/driver.h"
#include "internal/secret/secret.h"
#include "internal/store/store.h"
#include "tests/testutil.h"

namespace brevane::mssql {
namespace {

TEST(MssqlTLSDefault, RecordsOnTheDefaultModeAreNotedOnce) {
  testutil::TempDir dir;
  std::array<unsigned char, 32> key{};
  key.fill(5);
  auto opened = store::Store::Open((dir.path() / "brevane.db").string(), secret::Box::FromKey(key));
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& st = **opened;
  auto add = [&](std::string name, std::string engine, std::string mode, std::string ca) {
    store::Server s;
    s.name = std::move(name);
    s.engine = std::move(engine);
    s.host = "db.example";
    s.username = "sa";
    s.tls_mode = std::move(mode);
    s.ca_cert = std::move(ca);
    ASSERT_TRUE(st.CreateServer(s));
  };
  add("Old default", "mssql", "", "");
  add("With its CA", "mssql", "", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  add("Unchecked", "mssql", "required", "");
  add("Plain", "mssql", "disabled", "");
  add("MySQL", "mysql", "", "");
  auto notes = TLSDefaultNotes(st);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(
      notes[0],
      "NOTE: SQL Server Old default uses the default TLS mode, which now encrypts and checks the server's "
      "certificate against the system's certificate authorities: a server with its own self-signed "
      "certificate no longer connects \xe2\x80\x94 paste its certificate, or its CA's, into the server's CA "
      "certificate field, or choose the TLS mode \"Required (no certificate check)\"");
  // Once: a restart says nothing more, and records saved later are not "from before".
  add("New default", "mssql", "", "");
  EXPECT_TRUE(TLSDefaultNotes(st).empty());
}

}  // namespace
}  // namespace brevane::mssql
