// asset-bundle-publish: turns a source folder into a signed repository that
// any static web server can serve to devices (docs/asset-bundle-publish.md).
#include <stdio.h>
#include <time.h>

#include <exception>
#include <string>

#include "publish_arguments.h"
#include "publisher.h"

namespace {

// Status 1 is the one the help text gives for a refused or failed command; usage errors return 2
// from the argument reader.
int fail(const std::string &why) {
    fprintf(stderr, "asset-bundle-publish: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    // An exception from the standard library, such as std::bad_alloc, ends as one line on stderr
    // and status 1 instead of terminating the program.
    try {
        ab_publish::publish_arguments args;
        // A code of 0 or more means the reader has already printed its answer; -1 lets the command
        // run.
        int code = ab_publish::read_publish_arguments(argc, argv, &args);
        if (code >= 0) return code;
        std::string why;
        // Handled before the signing options are built, because keygen takes neither a signing key
        // nor a validity.
        if (args.command == "keygen") {
            if (!ab_publish::make_key_pair(args.out, &why)) return fail(why);
            printf("wrote %s.key and %s.pub\n", args.out.c_str(), args.out.c_str());
            return 0;
        }
        // The clock is read once here and passed on as a value, so the expiry is computed from
        // this moment and not from the end of a long run. The initializers are positional and must
        // follow the member order of signing_options.
        ab_publish::signing_options options{args.key, args.out, int64_t(time(nullptr)),
                                            args.valid_days, args.format, args.limits};
        uint64_t version = 0;
        if (args.command == "publish") {
            ab_publish::publish_report report;
            if (!ab_publish::publish(options, args.operand, &report, &why)) return fail(why);
            for (const std::string &added : report.added) printf("added %s\n", added.c_str());
            printf(
                "metadata version %llu: %zu version(s) added, %zu kept; "
                "%llu object(s) written, %llu already present; "
                "%llu chunk(s) written, %llu already present\n",
                (unsigned long long)report.metadata_version, report.added.size(),
                report.kept.size(), (unsigned long long)report.objects_written,
                (unsigned long long)report.objects_present,
                (unsigned long long)report.chunks_written,
                (unsigned long long)report.chunks_present);
            return 0;
        }
        if (args.command == "rotate") {
            if (!ab_publish::rotate(options, args.operand, &version, &why)) return fail(why);
        } else if (args.command == "revoke") {
            if (!ab_publish::revoke(options, args.operand, &version, &why)) return fail(why);
        } else if (args.command == "recover") {
            if (!ab_publish::recover(options, args.operand, args.new_key, &version, &why))
                return fail(why);
            // Without --new-key the last two strings are empty and the line ends after the revoked
            // key's file name.
            printf("metadata version %llu: revokes %s%s%s\n", (unsigned long long)version,
                   args.operand.c_str(), args.new_key.empty() ? "" : ", names ",
                   args.new_key.c_str());
            return 0;
        }
        // Only rotate and revoke get here, since the other commands have returned above; hence the
        // choice between two verbs.
        printf("metadata version %llu: %s %s\n", (unsigned long long)version,
               args.command == "rotate" ? "names" : "revokes", args.operand.c_str());
        return 0;
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}
