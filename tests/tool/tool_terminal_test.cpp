// `asset-bundle status` on a terminal: the table and the progress bars that
// --follow redraws in place fit the terminal's width (and the drawing its
// height), multi-byte characters stay whole, and a pipe gets every byte. The
// tool runs on a pseudo-terminal of each size against a stand-in for the
// status socket that sends the server's own reply objects.
#include <gtest/gtest.h>

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "packets.h"
#include "private_var.h"
#include "seqpacket_peer.h"
#include "status/status_protocol.h"
#include "tool_process.h"

namespace tool_test {
namespace {

constexpr int bound_ms = 10000;  // upper bound of every wait

using ab_server::bundle_state;
using ab_server::bundle_view;

// Decodes UTF-8 in the C.UTF-8 locale and measures as a terminal does.
class utf8_reader {
public:
    utf8_reader() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0))) {}
    ~utf8_reader() {
        if (locale_) freelocale(locale_);
    }
    bool usable() const { return locale_ != locale_t(0); }

    // The next character at text[i]: its bytes (0: not valid UTF-8) and columns.
    void next(const std::string &text, size_t i, size_t *bytes, int *columns) const {
        locale_t previous = uselocale(locale_);
        mbstate_t state{};
        wchar_t c = 0;
        size_t n = mbrtowc(&c, text.data() + i, text.size() - i, &state);
        *bytes = n == size_t(-1) || n == size_t(-2) ? 0 : std::max<size_t>(n, 1);
        *columns = *bytes == 0 ? 0 : std::max(wcwidth(c), 0);
        uselocale(previous);
    }

private:
    locale_t locale_;
};

// What a VT100-like terminal of `columns` x `rows` shows after the output:
// printable characters (wrapping at the right margin), CR, LF (scrolling at
// the bottom), CSI n F (to the start of the line n up) and CSI J (clear to
// the end of the screen). The widths of the lines as written, and how often
// a line wrapped, are counted on the way.
struct screen {
    screen(size_t columns, size_t rows) : columns(columns), rows(rows), lines(1) {}

    void feed(const std::string &out, const utf8_reader &utf8) {
        size_t written = 0;  // columns of the line being written
        for (size_t i = 0; i < out.size();) {
            char c = out[i];
            if (c == '\033') {
                size_t end = out.find_first_of("FJ", i);
                ASSERT_TRUE(out.compare(i, 2, "\033[") == 0 && end != std::string::npos)
                    << "an unexpected escape at byte " << i;
                std::string count = out.substr(i + 2, end - i - 2);
                if (out[end] == 'F') up(count.empty() ? 1 : std::stoul(count));
                else clear_below();
                i = end + 1;
                continue;
            }
            if (c == '\r' || c == '\n') {
                widest_written = std::max(widest_written, written);
                written = 0;
                col = 0;
                if (c == '\n') down();
                ++i;
                continue;
            }
            size_t bytes = 0;
            int width = 0;
            utf8.next(out, i, &bytes, &width);
            ASSERT_NE(bytes, 0u) << "not UTF-8 (a character cut?) at byte " << i << ": "
                                 << out.substr(i, 8);
            put(out.substr(i, bytes), size_t(width));
            written += size_t(width);
            i += bytes;
        }
        widest_written = std::max(widest_written, written);
    }

    // The lines shown, without the spaces after their text.
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto &cells : lines) {
            std::string line;
            for (const std::string &cell : cells)
                if (cell != wide_rest) line += cell.empty() ? " " : cell;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out.push_back(line);
        }
        while (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    }

    size_t columns, rows;
    size_t widest_written = 0;
    unsigned wraps = 0;

private:
    void put(const std::string &character, size_t width) {
        if (width == 0) return;  // a combining mark joins the last cell
        if (col + width > columns) {
            ++wraps;
            col = 0;
            down();
        }
        auto &cells = lines[row];
        if (cells.size() < col + width) cells.resize(col + width);
        cells[col] = character;
        for (size_t k = 1; k < width; ++k) cells[col + k] = wide_rest;
        col += width;
    }
    void down() {
        if (row + 1 == rows) {
            lines.erase(lines.begin());
            lines.emplace_back();
            return;
        }
        ++row;
        if (lines.size() <= row) lines.resize(row + 1);
    }
    void up(size_t n) {
        row = n > row ? 0 : row - n;
        col = 0;
    }
    void clear_below() {
        lines[row].resize(std::min(lines[row].size(), col));
        lines.resize(row + 1);
    }

    static constexpr const char *wide_rest = "\x01";  // a cell taken by a wide character
    size_t row = 0, col = 0;
    std::vector<std::vector<std::string>> lines;
};

bundle_view view(const std::string &name, bundle_state state, const std::string &version) {
    bundle_view v;
    v.name = name;
    v.state = state;
    v.version = version;
    return v;
}

// Bundles that make wide rows: a long name, names of two-byte and of wide
// (two-column) characters, a download with a bar, and a long last error.
std::vector<bundle_view> hard_bundles() {
    bundle_view fonts = view("fonts", bundle_state::active, "3.1");
    fonts.active_version = "3.1";
    bundle_view karten = view("karten-straßen-ü", bundle_state::downloading, "2.0-größer");
    karten.active_version = "1.0";
    karten.bytes_total = 8 << 20;
    karten.bytes_done = 3 << 20;
    karten.objects_total = 12;
    karten.objects_done = 3;
    karten.speed = 1 << 20;
    karten.last_error = "bundle \"karten-straßen-ü\": \"2.0-größer\": object 5c1e9a77: the "
                        "origin answered 503 (Dienst nicht verfügbar); attempt 1 of 6 failed, "
                        "the next one follows in 2 s";
    karten.last_error_time = 1714641243;
    bundle_view chizu = view("地図-アジア-全域-高精細", bundle_state::verifying, "版-2024");
    chizu.bytes_done = 900;
    chizu.objects_done = 1;
    bundle_view long_name = view(std::string(70, 'n') + "-catalogue", bundle_state::checking, "");
    return {fonts, karten, chizu, long_name};
}

// The replies the stand-in sends: a snapshot, and with `follow` five steps
// of the download and a removal after it.
std::vector<std::string> replies(bool follow) {
    std::vector<std::string> out;
    std::vector<bundle_view> bundles = hard_bundles();
    for (const bundle_view &v : bundles) out.push_back(ab_server::status_bundle_reply(v));
    out.push_back(ab_server::status_end_reply());
    if (!follow) return out;
    bundle_view karten = bundles[1];
    for (int step = 1; step <= 5; ++step) {
        karten.bytes_done += 1 << 20;
        karten.objects_done += 1;
        out.push_back(ab_server::status_bundle_reply(karten));
    }
    out.push_back(ab_server::status_removed_reply(bundles[0].name));
    return out;
}

struct terminal_case {
    const char *name;
    bool follow;
    unsigned short columns;  // of the terminal; 0: it tells none
    unsigned short rows;
    const char *columns_variable;  // $COLUMNS, null: unset
    size_t width;                  // what the lines must fit
};

// A runtime directory with a stand-in for the status socket.
class StatusStandIn : public testing::Test {
protected:
    void SetUp() override { runtime_dir_ = test_support::make_temp_dir("asset-bundle-tty"); }
    void TearDown() override { test_support::remove_tree(runtime_dir_); }

    // Runs status against the stand-in, which sends `packets` and closes;
    // what the tool wrote to stdout.
    std::string run_status(const std::vector<std::string> &args,
                           test_support::child_options options,
                           const std::vector<std::string> &packets, int *exit_code) {
        test_support::seqpacket_peer status(runtime_dir_ + "/" +
                                            ab_server::status_endpoint_name);
        if (!status.listen()) {
            ADD_FAILURE() << "the stand-in cannot listen";
            return std::string();
        }
        options.env.push_back({"ASSET_BUNDLE_RUNTIME_DIR", runtime_dir_});
        child c = start_tool(args, options);
        EXPECT_TRUE(status.accept(bound_ms)) << "the tool did not connect";
        status.stop_listening();
        packet request;
        EXPECT_TRUE(status.connected() && status.receive(request, bound_ms));
        for (const std::string &p : packets)
            EXPECT_TRUE(status.send_bytes(packet(p.begin(), p.end())));
        status.close_connection();
        EXPECT_TRUE(test_support::wait_output_closed(c, bound_ms))
            << "the tool's output did not end";
        finished f = wait_tool(c, bound_ms);
        *exit_code = f.exit_code;
        return f.out;
    }

    std::string runtime_dir_;
};

void PrintTo(const terminal_case &c, std::ostream *os) { *os << c.name; }

class ToolOnTerminal : public StatusStandIn, public testing::WithParamInterface<terminal_case> {};

// Every line fits; with --follow the screen holds one table after all the
// redrawing; nothing of a last error is lost to the folding.
TEST_P(ToolOnTerminal, every_line_fits_the_width_and_the_redrawn_table_stays_one) {
    const terminal_case &tc = GetParam();
    utf8_reader utf8;
    if (!utf8.usable()) GTEST_SKIP() << "no C.UTF-8 locale to measure with";
    test_support::child_options terminal;
    terminal.on_terminal = true;
    terminal.columns = tc.columns;
    terminal.rows = tc.rows;
    terminal.env = {{"LINES", ""}, {"COLUMNS", tc.columns_variable ? tc.columns_variable : ""}};
    std::vector<std::string> args = {"status"};
    if (tc.follow) args.push_back("--follow");
    int exit_code = -1;
    std::string out = run_status(args, terminal, replies(tc.follow), &exit_code);
    // The stand-in closed the connection: 6 while following, 0 after a snapshot.
    EXPECT_EQ(exit_code, tc.follow ? 6 : 0);

    screen shown(tc.width, tc.rows != 0 ? tc.rows : 1000);
    shown.feed(out, utf8);
    EXPECT_LE(shown.widest_written, tc.width) << out;
    EXPECT_EQ(shown.wraps, 0u) << out;
    std::vector<std::string> lines = shown.shown();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.rfind("BUNDLE", 0) == 0; }),
              1)
        << out;
    if (tc.rows != 0 && tc.follow) {
        EXPECT_LT(lines.size(), size_t(tc.rows)) << out;
        return;
    }
    // The error line folded: its words, in order, once the breaks are joined.
    std::string joined;
    for (const std::string &line : lines)
        joined += (line.rfind("  ", 0) == 0 ? " " + line.substr(2) : "\n" + line);
    EXPECT_NE(joined.find("karten-straßen-ü: last error at 2024-05-02 09:14:03 UTC: " +
                          hard_bundles()[1].last_error),
              std::string::npos)
        << joined;
}

std::vector<terminal_case> terminal_cases() {
    return {
        terminal_case{"follow_40", true, 40, 50, nullptr, 40},
        terminal_case{"follow_80", true, 80, 50, nullptr, 80},
        terminal_case{"follow_160", true, 160, 50, nullptr, 160},
        terminal_case{"table_40", false, 40, 50, nullptr, 40},
        terminal_case{"table_80", false, 80, 50, nullptr, 80},
        terminal_case{"table_160", false, 160, 50, nullptr, 160},
        // The terminal tells no width: $COLUMNS, else 80.
        terminal_case{"no_width_columns_50", true, 0, 0, "50", 50},
        terminal_case{"no_width_default_80", false, 0, 0, nullptr, 80},
        // Six rows: the drawing keeps five lines, one saying what is left out.
        terminal_case{"follow_6_rows", true, 80, 6, nullptr, 80}};
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ToolOnTerminal, testing::ValuesIn(terminal_cases()),
    [](const testing::TestParamInfo<terminal_case> &info) { return info.param.name; });

// Not a terminal: nothing is cut, whatever $COLUMNS says.
TEST_F(StatusStandIn, a_pipe_gets_whole_lines) {
    test_support::child_options pipe;
    pipe.env = {{"COLUMNS", "40"}};
    int exit_code = -1;
    std::string out = run_status({"status"}, pipe, replies(false), &exit_code);
    EXPECT_EQ(exit_code, 0);
    EXPECT_NE(out.find(std::string(70, 'n') + "-catalogue  checking"), std::string::npos) << out;
    EXPECT_NE(out.find(hard_bundles()[1].last_error + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\033'), std::string::npos) << out;
}

}  // namespace
}  // namespace tool_test
