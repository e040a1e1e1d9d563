#pragma once
// Test certificates made with the openssl tool in a fresh temporary folder.
#include <stdlib.h>

#include <fstream>
#include <string>

namespace wdn {

// Certificates: ca (our CA), good (good.test and 127.0.0.1, by ca), expired (by ca, 2020),
// stranger (good.test by another CA, other.pem), self (self-signed good.test).
inline const char* const make_certs = R"(set -e
cat > ca.cnf <<'EOF'
[ ca ]
default_ca = bd
[ bd ]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[ any ]
commonName = supplied
EOF
: > index.txt
echo 01 > serial
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $key -keyout ca.key -out ca.pem -days 30 -subj "/CN=BeamDock Test CA" 2>/dev/null
openssl req -x509 $key -keyout other.key -out other.pem -days 30 -subj "/CN=Other CA" 2>/dev/null
openssl req -x509 $key -keyout self.key -out self.pem -days 30 -subj "/CN=good.test" \
  -addext "subjectAltName=DNS:good.test" 2>/dev/null
for leaf in good expired stranger; do
  openssl req -new $key -keyout $leaf.key -out $leaf.csr -subj "/CN=good.test" \
    -addext "subjectAltName=DNS:good.test,IP:127.0.0.1" 2>/dev/null
done
sign="openssl ca -batch -notext -config ca.cnf"
$sign -cert ca.pem -keyfile ca.key -in good.csr -out good.pem -days 30 2>/dev/null
$sign -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z 2>/dev/null
$sign -cert other.pem -keyfile other.key -in stranger.csr -out stranger.pem -days 30 2>/dev/null
)";

// The folder's name in dir; false when the tool failed.
inline bool make_test_certs(std::string& dir) {
  char tmpl[] = "/tmp/bd_tls_XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  dir = tmpl;
  std::ofstream(dir + "/make.sh") << make_certs;
  return system(("cd " + dir + " && sh make.sh").c_str()) == 0;
}

inline void remove_test_certs(const std::string& dir) {
  if (!dir.empty() && system(("rm -rf " + dir).c_str()) != 0) return;
}

}  // namespace wdn
