#pragma once
// Client option files: how the MySQL and MariaDB programs (dump and load tools, clients, binary-log
// tools, physical backup tools) and mydumper/myloader get a server's credentials, address and TLS
// settings without a password on their command line. The file is written into a task's work
// folder (which the task runner removes afterwards) with permissions 0600; a password that the
// option-file syntax cannot hold is handed over in MYSQL_PWD instead.
//
// Threads: calls are independent (each writes a file of its own with a unique name); calls for the
// same folder share its "ca.pem", which a later call overwrites.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/servers.h"

namespace brevane::mysql {

// A written option file and the environment the program needs beside it ("NAME=value").
struct CnfFile {
  std::string path;
  std::vector<std::string> env;
};

// Writes an option file for the server record into folder (created with permissions 0700 when
// missing): one section per name of mysql_sections in the MySQL option-file syntax (e.g.
// "client", "mysqldump"), then one per name of glib_sections in GLib key-file syntax (mydumper,
// myloader). With tls, the "client" section also gets the record's TLS settings for the client
// family (mariadb_client: the MariaDB programs, else MySQL's), and a CA certificate goes to
// "ca.pem" in the folder. Pass the path as "--defaults-extra-file=" (mydumper and myloader:
// "--defaults-file="). Fails with "server %s: the user, host or socket contains a line break" for
// such a record, before anything is written.
base::Result<CnfFile> WriteCnf(const std::string& folder, const store::Server& server,
                               const std::vector<std::string>& mysql_sections,
                               const std::vector<std::string>& glib_sections, bool tls, bool mariadb_client);

// ---- The quoting rules (shared with the code that writes other option files) ----

// True for the empty text and for a text without surrounding white space that holds none of
// # ; ' " \ and no line feed, carriage return, tab or blank.
bool CnfSafe(std::string_view s);
// A safe text unchanged, any other in double quotes with every backslash doubled.
std::string CnfQuoted(std::string_view s);
// A value for a GLib key file: \\ \n \t \r escaped, a leading blank as \s.
std::string GlibEscaped(std::string_view s);

}  // namespace brevane::mysql
