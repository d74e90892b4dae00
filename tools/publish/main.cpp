// asset-bundle-publish: turns a source folder into a signed repository that
// any static web server can serve to devices (docs/asset-bundle-publish.md).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "content_limits.h"
#include "publisher.h"
#include "trust.h"

namespace {

const char usage_text[] =
    "usage: asset-bundle-publish keygen --out PREFIX\n"
    "       asset-bundle-publish publish --key KEY --out DIR [--valid-days N] [--format 1|2]\n"
    "                            [--content-max-depth N] [--content-max-entries N]\n"
    "                            [--content-max-bytes N] [--content-max-stored-bytes N] SOURCE\n"
    "       asset-bundle-publish rotate --key KEY --out DIR [--valid-days N] NEW.pub\n"
    "       asset-bundle-publish revoke --key KEY --out DIR [--valid-days N] OLD.pub\n"
    "       asset-bundle-publish recover --key ROOT.key --out DIR [--valid-days N]\n"
    "                            [--new-key NEW.pub] LEAKED.pub\n";

int usage_error(const char *what) {
    fprintf(stderr, "asset-bundle-publish: %s\n%s", what, usage_text);
    return 2;
}

struct arguments {
    std::string command, key, out, operand, new_key;
    long valid_days = 30;
    uint32_t format = 1;
    ab_repository::content_limits limits;
};

// The content limit whose option is `arg`, or null.
const ab_repository::content_limit_setting *content_limit_option(const std::string &arg) {
    for (const ab_repository::content_limit_setting &s : ab_repository::content_limit_settings())
        if (arg == s.option) return &s;
    return nullptr;
}

bool parse(int argc, char **argv, arguments *args, std::string *why) {
    if (argc < 2) {
        *why = "no command";
        return false;
    }
    args->command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--key" && has_value) {
            args->key = argv[++i];
        } else if (arg == "--out" && has_value) {
            args->out = argv[++i];
        } else if (arg == "--new-key" && has_value) {
            args->new_key = argv[++i];
        } else if (arg == "--valid-days" && has_value) {
            char *end = nullptr;
            args->valid_days = strtol(argv[++i], &end, 10);
            if (*end != '\0' || args->valid_days < 1 ||
                args->valid_days > ab_repository::DEFAULT_MAX_METADATA_VALIDITY_DAYS) {
                *why = "--valid-days takes a number of days from 1 to " +
                       std::to_string(ab_repository::DEFAULT_MAX_METADATA_VALIDITY_DAYS) +
                       " (devices refuse metadata that expires further ahead)";
                return false;
            }
        } else if (arg == "--format" && has_value) {
            std::string format = argv[++i];
            if (format != "1" && format != "2") {
                *why = "--format takes 1 (whole files) or 2 (chunked)";
                return false;
            }
            args->format = format == "1" ? 1 : 2;
        } else if (const auto *limit = content_limit_option(arg); limit && has_value) {
            std::string limit_why;
            if (!ab_repository::set_content_limit(*limit, argv[++i], &args->limits, &limit_why)) {
                *why = arg + " " + limit_why;
                return false;
            }
        } else if (arg.rfind("--", 0) == 0) {
            *why = "unknown or incomplete option " + arg;
            return false;
        } else if (args->operand.empty()) {
            args->operand = arg;
        } else {
            *why = "more than one operand";
            return false;
        }
    }
    return true;
}

int fail(const std::string &why) {
    fprintf(stderr, "asset-bundle-publish: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    arguments args;
    std::string why;
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage_text, stdout);
        return 0;
    }
    if (!parse(argc, argv, &args, &why)) return usage_error(why.c_str());
    if (args.out.empty()) return usage_error("--out is needed");
    if (args.command == "keygen") {
        if (!args.key.empty() || !args.operand.empty())
            return usage_error("keygen takes only --out");
        if (!ab_publish::make_key_pair(args.out, &why)) return fail(why);
        printf("wrote %s.key and %s.pub\n", args.out.c_str(), args.out.c_str());
        return 0;
    }
    if (!args.new_key.empty() && args.command != "recover")
        return usage_error("--new-key belongs to recover");
    if (args.key.empty()) return usage_error("--key is needed");
    if (args.operand.empty()) return usage_error("an operand is needed");
    ab_publish::signing_options options{args.key, args.out, int64_t(time(nullptr)),
                                        args.valid_days, args.format, args.limits};
    try {
        uint64_t version = 0;
        if (args.command == "publish") {
            ab_publish::publish_report report;
            if (!ab_publish::publish(options, args.operand, &report, &why)) return fail(why);
            for (const std::string &added : report.added) printf("added %s\n", added.c_str());
            printf(
                "metadata version %llu: %zu versions added, %zu kept; "
                "%llu objects written, %llu already present; "
                "%llu chunks written, %llu already present\n",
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
            printf("metadata version %llu: revokes %s%s%s\n", (unsigned long long)version,
                   args.operand.c_str(), args.new_key.empty() ? "" : ", names ",
                   args.new_key.c_str());
            return 0;
        } else {
            return usage_error(("unknown command " + args.command).c_str());
        }
        printf("metadata version %llu: %s %s\n", (unsigned long long)version,
               args.command == "rotate" ? "names" : "revokes", args.operand.c_str());
        return 0;
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}
