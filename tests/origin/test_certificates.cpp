/*
 * Makes a throwaway authority and a server certificate by running openssl three times: a
 * self-signed CA, a server key with its signing request, then the request signed by that CA. Each
 * step reads files the one before wrote, so the order is fixed and the first failure ends the run.
 */
#include "test_certificates.h"

#include <fstream>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"

namespace origin_test {

bool make_test_certificates(const std::string &dir, const std::string &name, test_certificates *out,
                            std::string *why) {
    const std::string base = dir + "/" + name;
    const std::string ca_key = base + "-ca.key", csr = base + "-server.csr";
    const std::string extensions = base + "-server.ext", log = base + "-openssl.log";
    // The paths are filled in before any step runs, so they are set even when the result is false.
    out->ca_file = base + "-ca.crt";
    out->server_cert = base + "-server.crt";
    out->server_key = base + "-server.key";
    // Given to the signing step, because openssl x509 does not take extensions from the request by
    // default. Clients match the address against subjectAltName.
    std::ofstream(extensions) << "basicConstraints = critical, CA:FALSE\n"
                                 "keyUsage = critical, digitalSignature\n"
                                 "extendedKeyUsage = serverAuth\n"
                                 "subjectAltName = IP:127.0.0.1\n";
    // "-nodes" leaves the keys unencrypted, so neither openssl nor nginx asks for a passphrase.
    const std::vector<std::vector<std::string>> steps = {
        {ORIGIN_TEST_OPENSSL,
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         ca_key,
         "-out",
         out->ca_file,
         "-days",
         "2",
         "-subj",
         "/CN=asset-bundle test CA " + name,
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {ORIGIN_TEST_OPENSSL, "req", "-new", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out->server_key, "-out", csr, "-subj",
         "/CN=127.0.0.1"},
        {ORIGIN_TEST_OPENSSL, "x509", "-req", "-in", csr, "-CA", out->ca_file, "-CAkey", ca_key,
         "-set_serial", "1", "-days", "2", "-extfile", extensions, "-out", out->server_cert},
    };
    for (const auto &step : steps) {
        if (test_support::run_to_end(step, log) != 0) {
            *why = "openssl " + step[1] + " failed: " + test_support::read_file(log);
            return false;
        }
    }
    return true;
}

}  // namespace origin_test
