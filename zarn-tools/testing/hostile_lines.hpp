// Long lines built to make the command checks work hard, by shape, at a
// given size: for the cost test (which counts work) and the benchmark
// (which times it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::tools::testing {

struct HostileShape {
  std::string_view name;
  std::string (*make)(std::size_t bytes);
};

namespace hostile {

inline std::string repeat(std::size_t bytes, std::string_view head, std::string_view tail,
                          std::string (*piece)(std::size_t)) {
  // Never past `bytes`: a line one byte over the longest one read is refused
  // before any work, and would measure nothing.
  std::string line(head);
  for (std::size_t i = 0;; ++i) {
    const std::string next = piece(i);
    if (line.size() + next.size() + tail.size() > bytes) break;
    line += next;
  }
  line += tail;
  return line;
}

inline std::string folder_changes(std::size_t bytes) {
  return repeat(bytes, "", "rm -rf x",
                [](std::size_t i) { return "cd d" + std::to_string(i) + "; "; });
}
inline std::string pushd_chain(std::size_t bytes) {
  return repeat(bytes, "", "rm -rf *",
                [](std::size_t i) { return "pushd d" + std::to_string(i) + " >/dev/null; "; });
}
inline std::string subshells(std::size_t bytes) {
  return repeat(bytes, "", "rm -rf x",
                [](std::size_t i) { return "(cd d" + std::to_string(i) + " && ls); "; });
}
inline std::string unknown_pipeline(std::size_t bytes) {
  return repeat(bytes, "", "qzvrk 'rm -rf ~'",
                [](std::size_t i) { return "qzv" + std::to_string(i) + " 'a b c' | "; });
}
inline std::string substitutions(std::size_t bytes) {
  return repeat(bytes, "echo", "", [](std::size_t i) {
    return " $(echo $(qzvrk w" + std::to_string(i) + ") `printf x`)";
  });
}
inline std::string nested_substitutions(std::size_t bytes) {
  std::string open, close;
  // "echo " and "rm -rf ~" around the pairs, each pair 8 bytes.
  while (open.size() + close.size() + 8 + 13 <= bytes) {
    open += "$(echo ";
    close += ")";
  }
  return "echo " + open + "rm -rf ~" + close;
}
inline std::string patterns(std::size_t bytes) {
  return repeat(bytes, "qzvrk", "",
                [](std::size_t i) { return " /a/b*/c?/" + std::to_string(i) + "/{x,y}/*"; });
}
inline std::string here_documents(std::size_t bytes) {
  return repeat(bytes, "", "", [](std::size_t i) {
    return "sh <<EOF\ncd d" + std::to_string(i) + "\nqzvrk a b\nEOF\n";
  });
}
inline std::string unknown_words(std::size_t bytes) {
  return repeat(bytes, "qzvrk", "", [](std::size_t i) { return " ~/d" + std::to_string(i); });
}

// The shapes that made earlier rounds cost seconds and gigabytes.
inline std::string crontab_table(std::size_t bytes) {
  return repeat(bytes, "printf '", "' | crontab -", [](std::size_t i) {
    return "* * * * * qz" + std::to_string(i) + " /tmp/" + std::to_string(i) + "\\n";
  });
}
inline std::string assignment_chain(std::size_t bytes) {
  return repeat(bytes, "x=~; ", "rm -rf $x", [](std::size_t) { return std::string("x=$x/a; "); });
}
inline std::string nested_find(std::size_t bytes) {
  return repeat(bytes, "find .", " -delete",
                [](std::size_t) { return std::string(" -exec find ."); });
}
inline std::string evals(std::size_t bytes) {
  return repeat(bytes, "", "", [](std::size_t i) { return "eval q" + std::to_string(i) + "; "; });
}
inline std::string home_globs(std::size_t bytes) {
  return repeat(bytes, "rm -rf", "", [](std::size_t i) {
    std::string glob = " ~/";
    while (glob.size() < 250) glob += "*" + std::string(1, static_cast<char>('a' + i % 26));
    return glob;
  });
}
inline std::string network_copies(std::size_t bytes) {
  return repeat(bytes, "cp", " ~/", [](std::size_t i) {
    return " /mnt/nas/a" + std::to_string(i) + " /run/user/1000/kio-fuse-X/c" + std::to_string(i);
  });
}

// Not hostile, for scale: a long script of ordinary commands handed to a
// shell in one here-document, which a judgement must read well within its
// budget.
inline std::string ordinary_script(std::size_t bytes) {
  std::string script = "bash <<'EOF'\n";
  while (script.size() + 40 < bytes) script += "ls -la ~/Library/Caches | head -20\n";
  return script + "EOF";
}

// Shapes whose cost is the grammar's own: a line break the grammar once
// skipped as a blank, so it kept two readings of every line after it;
// subscripts, expansions and here-documents left open, whose error
// recovery or waiting bodies cost the parser the square of their number.
inline std::string redirected_pipelines(std::size_t bytes) {
  return repeat(bytes, "", "rm -rf ~", [](std::size_t i) {
    return "dmesg 2>/dev/null | grep -i -E 'error|fail" + std::to_string(i) + "' | tail -20\n";
  });
}
inline std::string open_subscripts(std::size_t bytes) {
  return repeat(bytes, "", "rm -rf ~", [](std::size_t) { return std::string("x[ "); });
}
inline std::string open_expansions(std::size_t bytes) {
  return repeat(bytes, "echo ", "; rm -rf ~", [](std::size_t) { return std::string("${ "); });
}
inline std::string waiting_here_documents(std::size_t bytes) {
  return repeat(bytes, "cat", "; rm -rf ~", [](std::size_t) { return std::string(" <<E"); });
}

// Shapes whose cost is the grammar's error recovery, which keeps several
// readings of the text alive at once, searches every token it knows at
// each place it cannot read and, for a definition keyword with no body,
// grows one node by copying it at every word, or copies a pipeline left
// open whole as it closes each stage; and the densest valid text, a
// one-letter command per two bytes.
inline std::string function_keywords(std::size_t bytes) {
  return repeat(bytes, "", "rm -rf ~", [](std::size_t) { return std::string("function f "); });
}
inline std::string background_jobs(std::size_t bytes) {
  return repeat(bytes, "", "rm -rf ~", [](std::size_t) { return std::string("ls &; "); });
}
inline std::string empty_pipeline_stages(std::size_t bytes) {
  return repeat(bytes, "", "rm -rf ~", [](std::size_t) { return std::string("a | | "); });
}
// Reserved words where only words are read: one command of thousands of
// them, each of which the walk must not weigh against all before it.
inline std::string reserved_words(std::size_t bytes) {
  return repeat(bytes, "", "; rm -rf ~", [](std::size_t i) {
    static constexpr const char* kWords[] = {"fi ", "done ", "esac ", "do ", "then ", "else "};
    return std::string(kWords[i % 6]);
  });
}
inline std::string open_pipeline(std::size_t bytes) {
  return repeat(bytes, "rm -rf ~; ", "",
                [](std::size_t i) { return "qzv" + std::to_string(i) + " 'a b c' | "; });
}
inline std::string quoted_closing_brackets(std::size_t bytes) {
  return repeat(bytes, "", "; rm -rf ~", [](std::size_t) { return std::string("' ) "); });
}
inline std::string one_letter_commands(std::size_t bytes) {
  return repeat(bytes, "", "rm -rf ~", [](std::size_t) { return std::string("a;"); });
}

}  // namespace hostile

inline std::vector<HostileShape> hostile_shapes() {
  return {{"folder changes", hostile::folder_changes},
          {"pushd chain", hostile::pushd_chain},
          {"subshells", hostile::subshells},
          {"pipeline of unknown programs", hostile::unknown_pipeline},
          {"substitutions", hostile::substitutions},
          {"nested substitutions", hostile::nested_substitutions},
          {"patterns", hostile::patterns},
          {"here-documents", hostile::here_documents},
          {"unknown program's words", hostile::unknown_words},
          {"crontab fed by printf", hostile::crontab_table},
          {"assignment chain", hostile::assignment_chain},
          {"nested find -exec", hostile::nested_find},
          {"evals", hostile::evals},
          {"home globs", hostile::home_globs},
          {"network paths", hostile::network_copies},
          {"redirected pipelines, a line each", hostile::redirected_pipelines},
          {"open subscripts", hostile::open_subscripts},
          {"open expansions", hostile::open_expansions},
          {"waiting here-documents", hostile::waiting_here_documents},
          {"function keywords without bodies", hostile::function_keywords},
          {"background jobs ended twice", hostile::background_jobs},
          {"empty pipeline stages", hostile::empty_pipeline_stages},
          {"closing brackets between quotes", hostile::quoted_closing_brackets},
          {"pipeline left open at its end", hostile::open_pipeline},
          {"one-letter commands", hostile::one_letter_commands},
          {"reserved words in a row", hostile::reserved_words}};
}

}  // namespace zarn::tools::testing
