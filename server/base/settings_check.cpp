/*
 * Tests what the parsed settings name on the disk and collects the faults as lines of text.
 * report_settings_check either splits the parser's error text into lines or runs check_settings,
 * which checks the source folder or calls check_https_source, depending on source_url, and then
 * looks at the state directory. setting_origin begins each line that check_settings makes, so that
 * a fault points at the place where its value was set. The PEM helpers share OpenSSL's error
 * queue, so they empty it around their work to keep one file's failure out of the next one's
 * message.
 */
#include "base/settings_check.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

#include "base/fs.h"
#include "key_directory.h"

namespace ab_server {

std::string setting_origin(const server_settings &settings, const char *key) {
    // An entry that starts with "--" is an option and already names its key, so it is returned as
    // it stands. An entry "FILE:12" for state_dir becomes "FILE:12: state_dir".
    auto it = settings.given_at.find(key);
    if (it != settings.given_at.end())
        return it->second.rfind("--", 0) == 0 ? it->second : it->second + ": " + key;
    // When no settings file was read the place is left out, which gives just "state_dir
    // (default)".
    std::string place = settings.settings_file.empty() ? std::string() : settings.settings_file + ": ";
    return place + key + " (default)";
}

namespace {

// OpenSSL's reason for the last failure, or errno's when it has none.
std::string openssl_reason(int saved_errno) {
    // Takes the newest entry and then empties the whole queue, so that a later failure cannot
    // report this one.
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return strerror(saved_errno);
    const char *reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "unreadable";
}

using bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The PEM file at `path`, opened for reading; null with *why.
bio_ptr open_pem(const std::string &path, std::string *why) {
    // An error left by an earlier call would otherwise be taken for the reason of this failure.
    // errno is zeroed too, because openssl_reason falls back on it.
    ERR_clear_error();
    errno = 0;
    bio_ptr bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!bio) *why = "cannot read " + path + ": " + openssl_reason(errno);
    return bio;
}

// A key's passphrase is never asked for: the server has none to give.
int no_passphrase(char *, int, int, void *) { return -1; }

// The CA file: readable and holding at least one certificate.
bool check_ca_file(const std::string &path, std::string *why) {
    bio_ptr bio = open_pem(path, why);
    if (!bio) return false;
    // An entry of the list may hold a certificate, a CRL or a key, so only those with x509 set are
    // counted. A failed read gives a null list, which counts as no certificate. Without the
    // callback OpenSSL would ask for a passphrase on the terminal.
    STACK_OF(X509_INFO) *infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, no_passphrase, nullptr);
    int certificates = 0;
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i)
        if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++certificates;
    // Frees the entries together with the list.
    if (infos != nullptr) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    if (certificates == 0) return *why = path + " holds no PEM certificate", false;
    return true;
}

// The client certificate and its key: both readable PEM, and a pair.
bool check_client_pair(const std::string &cert_path, const std::string &key_path,
                       std::string *cert_why, std::string *key_why) {
    // Both files are read even when the first one fails, so that one run can report a fault in
    // each. The later messages depend on the BIO being there, so they do not replace the reason
    // open_pem gave.
    bio_ptr cert_bio = open_pem(cert_path, cert_why);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, no_passphrase, nullptr) : nullptr,
        X509_free);
    if (cert_bio && !cert) *cert_why = cert_path + " holds no PEM certificate";
    bio_ptr key_bio = open_pem(key_path, key_why);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr)
                : nullptr,
        EVP_PKEY_free);
    if (key_bio && !key)
        *key_why = key_path + " holds no PEM private key that can be read without a passphrase";
    // Compared only when both were loaded. A mismatch is reported against the key alone, and
    // *cert_why stays empty.
    bool paired = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    if (cert && key && !paired)
        *key_why = key_path + " is not the private key of the certificate " + cert_path;
    return paired;
}

// The trusted keys are checked for every HTTPS source, the CA file and the client pair only when
// they are set: an empty ca_file stands for the system's authorities, and two empty client
// settings for no client certificate.
void check_https_source(const server_settings &settings, std::vector<std::string> *faults) {
    std::vector<std::string> keys;
    std::string why;
    if (!ab_repository::load_key_directory(settings.trusted_keys, &keys, &why))
        faults->push_back(setting_origin(settings, "trusted_keys") + ": " + why);
    if (!settings.ca_file.empty() && !check_ca_file(settings.ca_file, &why))
        faults->push_back(setting_origin(settings, "ca_file") + ": " + why);
    // True when exactly one of the two is set. The fault is filed under the one that was given,
    // and neither file is opened.
    if (settings.client_cert.empty() != settings.client_key.empty()) {
        const char *given = settings.client_cert.empty() ? "client_key" : "client_cert";
        faults->push_back(setting_origin(settings, given) + ": " +
                          "a client certificate needs its key, and a key its certificate");
        return;
    }
    std::string cert_why, key_why;
    if (!settings.client_cert.empty() &&
        !check_client_pair(settings.client_cert, settings.client_key, &cert_why, &key_why)) {
        if (!cert_why.empty()) faults->push_back(setting_origin(settings, "client_cert") + ": " + cert_why);
        if (!key_why.empty()) faults->push_back(setting_origin(settings, "client_key") + ": " + key_why);
    }
}

}  // namespace

std::vector<std::string> check_settings(const server_settings &settings) {
    std::vector<std::string> faults;
    std::string why;
    if (settings.source_url.empty() && !fs_usable_dir(settings.source_dir, false, &why))
        faults.push_back(setting_origin(settings, "source") + ": the folder " + settings.source_dir +
                         " cannot be read: " + why);
    if (!settings.source_url.empty()) check_https_source(settings, &faults);
    // A state directory that is missing is made at start.
    struct stat st {};
    // lstat does not follow a link, so even a link that leads nowhere counts as present and is
    // checked. The second test runs only if the first passed, so the reason printed belongs to the
    // test that failed.
    if (lstat(settings.state_dir.c_str(), &st) == 0 &&
        !(fs_usable_dir(settings.state_dir, true, &why) &&
          fs_path_is_private_dir(settings.state_dir, &why)))
        faults.push_back(setting_origin(settings, "state_dir") + ": " + settings.state_dir +
                         " cannot be used: " + why);
    return faults;
}

int report_settings_check(const server_settings &settings, int parsed,
                          const std::string &parse_error) {
    std::vector<std::string> faults;
    if (parsed != 0) {
        // A text of two lines gives the first in the loop and the second in the push after it.
        // That last push also runs for a text without a newline, so a failed parse yields at least
        // one fault and exit status 2.
        size_t start = 0;
        for (size_t end; (end = parse_error.find('\n', start)) != std::string::npos;
             start = end + 1)
            faults.push_back(parse_error.substr(start, end - start));
        faults.push_back(parse_error.substr(start));
    } else {
        faults = check_settings(settings);
    }
    for (const std::string &fault : faults) fprintf(stderr, "%s\n", fault.c_str());
    if (!faults.empty()) return 2;
    if (settings.settings_file.empty())
        printf("%s: ok (no such file: the defaults and the options apply)\n",
               default_settings_file);
    else
        printf("%s: ok\n", settings.settings_file.c_str());
    return 0;
}

}  // namespace ab_server
