// Command-line options of the host tools: "--name value" and "--name=value".
#pragma once
#include <optional>
#include <string>

namespace qlrt {

class ToolArgs {
public:
    ToolArgs(int argc, char** argv) : argc_(argc), argv_(argv) {}
    // The next argument, with an inline "=value" split off; false when none is left.
    bool next(std::string& arg) {
        if (++i_ >= argc_) return false;
        arg = argv_[i_];
        inline_value_.reset();
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            inline_value_ = arg.substr(arg.find('=') + 1);
            arg.resize(arg.find('='));
        }
        return true;
    }
    // The next argument as it stands (the ones after "--").
    bool next_raw(std::string& arg) {
        if (++i_ >= argc_) return false;
        arg = argv_[i_];
        inline_value_.reset();
        return true;
    }
    // The option's value (inline or the next argument); false when missing or empty.
    bool value(std::string& dst) {
        if (inline_value_) dst = *inline_value_;
        else if (i_ + 1 < argc_) dst = argv_[++i_];
        else return false;
        return !dst.empty();
    }

private:
    int argc_;
    char** argv_;
    int i_ = 0;
    std::optional<std::string> inline_value_;
};

}  // namespace qlrt
