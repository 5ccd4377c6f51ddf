#!/usr/bin/env bash
# check-style.sh format            : every C++ source (the tracked ones in a checkout) is formatted
#                                    as .clang-format says.
# check-style.sh tidy <build dir>  : clang-tidy's checks (.clang-tidy) on every project source of
#                                    the build's compile database.
# check-style.sh includes [<tree>] : every source has a row in docs/conventions.md's table "What
#                                    each folder may include", includes only project headers that
#                                    the row allows, and every row names targets of its own folder
#                                    and allows the folders of what they link (the tree: the
#                                    repository by default).
# Third-party sources are left out of all three.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# in_checkout: whether the sources are this git checkout's own (git may be missing, or the
# sources a copy without .git, or the folder untracked inside another checkout).
in_checkout() {
    command -v git >/dev/null && [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]
}

# list_files <name>...: the files with these names (globs) in any folder, NUL-separated: the
# tracked ones in a checkout, and outside one the same set found on disk, without the folders a
# checkout ignores. Third-party files are left out.
list_files() {
    local name pathspecs=() names=()
    if in_checkout; then
        for name in "$@"; do pathspecs+=(":(glob)**/$name"); done
        git ls-files -z -- "${pathspecs[@]}" ':!:third_party/*'
    else
        for name in "$@"; do names+=(-o -name "$name"); done
        find . \( -path ./third_party -o -path './build*' -o -path ./.cache -o -path ./.git \) \
            -prune -o -type f \( "${names[@]:1}" \) -printf '%P\0' | LC_ALL=C sort -z
    fi
}

# list_sources: the C++ sources, NUL-separated.
list_sources() {
    list_files '*.cpp' '*.h'
}

# include_rules: the table of docs/conventions.md, one line a row, tab-separated: the folder (or
# file) the row is for, the targets built from it, and what it may include besides its own folder
# (each a folder ending in / or a file; * for any project header). A malformed row fails.
include_rules() {
    awk -F'|' '
        function words(cell, out) {
            while (match(cell, /`[^`]*`/)) {
                out = out (out == "" ? "" : " ") substr(cell, RSTART + 1, RLENGTH - 2)
                cell = substr(cell, RSTART + RLENGTH)
            }
            return out
        }
        /^## What each folder may include/ { on = 1; next }
        /^## / { on = 0 }
        on && /^\| `/ {
            if (NF != 5) {
                print "docs/conventions.md: a row of three cells expected: " $0 >"/dev/stderr"
                exit 1
            }
            allowed = $4 ~ /^ *any project header *$/ ? "*" : words($4)
            print words($2) "\t" words($3) "\t" allowed
        }' docs/conventions.md
}

# cmake_links: the targets that the tree's CMakeLists.txt files define ("def <target> <file>"),
# the sources they list ("src <target> <path from the root>") and their link lines ("<target>
# public|private <target linked>"), read as written: every branch of an if() counts, and what a
# variable or a generator expression other than LINK_LIBRARY and LINK_ONLY names is not followed.
cmake_links() {
    local files
    mapfile -d '' files < <(list_files CMakeLists.txt)
    [ ${#files[@]} -gt 0 ] || return 0
    awk '
        function link(target, scope, name,   names, n, i) {
            if (name ~ /^\$<LINK_ONLY:/) {
                scope = "private"
                name = substr(name, 13)
            } else if (name ~ /^\$<LINK_LIBRARY:[^,>]*,/) {
                name = substr(name, index(name, ",") + 1)
            } else if (name ~ /\$/) {
                return
            }
            sub(/>$/, "", name)
            n = split(name, names, ",")
            for (i = 1; i <= n; i++) print target, scope, names[i]
        }
        function source(target, name) {
            if (name !~ /\$/) print "src", target, dir name
        }
        # What the arguments after a keyword (a word in capitals) are: links of a scope, sources,
        # or nothing followed ("").
        function after(keyword, role) {
            if (command == "target_sources")
                return keyword ~ /^(PUBLIC|PRIVATE|INTERFACE|FILES)$/ ? "source" : ""
            # The kind of library or executable comes before its sources; an alias or an imported
            # one has none.
            if (command ~ /^add_(library|executable)$/)
                return keyword ~ /^(ALIAS|IMPORTED)$/ ? "" : role
            if (keyword == "SOURCES") return "source"
            if (command != "korvel_library" && command != "target_link_libraries") return ""
            if (keyword ~ /^(PUBLIC|INTERFACE|PUBLIC_LIBS|LINK_PUBLIC)$/) return "public"
            if (keyword ~ /^(PRIVATE|PRIVATE_LIBS|LINK_PRIVATE)$/) return "private"
            return ""
        }
        function finish(   target, role, i) {
            target = args[1]
            if (target ~ /\$/) return
            # korvel_library comes from cmake/KorvelOptions.cmake, the others are the helpers of
            # tests/, tests/process/, fuzz/ and bench/ (whose program is <name>.cpp).
            if (command ~ /^add_(library|executable)$/ ||
                command ~ /^korvel_(library|test|wine_audio_test|fuzzer|benchmark)$/)
                print "def", target, FILENAME
            if (command == "korvel_benchmark") source(target, target ".cpp")
            role = command ~ /^add_(library|executable)$/ ? "source" : ""
            if (command == "target_link_libraries") role = "public"
            for (i = 2; i <= nargs; i++) {
                if (args[i] ~ /^[A-Z][A-Z_]*$/) role = after(args[i], role)
                else if (role == "source") source(target, args[i])
                else if (role != "") link(target, role, args[i])
            }
        }
        FNR == 1 {
            dir = FILENAME
            sub(/[^\/]*$/, "", dir)
        }
        {
            line = $0
            # A quoted argument may run over lines; only its end matters here.
            if (quoted) {
                if (!match(line, /^([^"\\]|\\.)*"/)) next
                quoted = 0
                line = substr(line, RLENGTH + 1)
            }
            while (line != "") {
                c = substr(line, 1, 1)
                len = 1
                if (c == "#") break
                if (c == "(") {
                    if (depth++ == 0) { command = tolower(word); nargs = 0 }
                } else if (c == ")") {
                    if (--depth == 0) finish()
                } else if (c ~ /[ \t\r]/) {
                    match(line, /^[ \t\r]+/)
                    len = RLENGTH
                } else {
                    if (c != "\"") {
                        match(line, /^[^ \t\r()#"]+/)
                        token = substr(line, 1, RLENGTH)
                    } else if (match(line, /^"([^"\\]|\\.)*"/)) {
                        token = substr(line, 2, RLENGTH - 2)
                    } else {
                        quoted = 1
                        break
                    }
                    len = RLENGTH
                    if (depth > 0) args[++nargs] = token
                    else word = token
                }
                line = substr(line, len + 1)
            }
        }' "${files[@]}"
}

# check_includes: every include of a project header, however it is written, against the row of
# the including file; every source against a row; every row against what its targets link.
check_includes() {
    local rules links sources
    rules="$(include_rules)" || return 1
    if [ -z "$rules" ]; then
        echo "no include rules in $(pwd -P)/docs/conventions.md" >&2
        return 1
    fi
    links="$(cmake_links)"
    mapfile -d '' sources < <(list_sources)
    if ! wait $! || [ ${#sources[@]} -eq 0 ]; then
        echo "no C++ sources listed under $(pwd -P)" >&2
        return 1
    fi
    RULES="$rules" LINKS="$links" TREE="$(pwd -P)" awk '
        # A row for "f/" covers the files directly in f/ (and f/ itself), one for "f/**" all under
        # f/, one for a file that file alone.
        function covers(subject, path) {
            if (subject ~ /\/\*\*$/)
                return index(path, substr(subject, 1, length(subject) - 2)) == 1
            if (subject ~ /\/$/) return folder(path) == subject
            return path == subject
        }
        function folder(path) {
            return match(path, /.*\//) ? substr(path, 1, RLENGTH) : ""
        }
        function row_for(path,   r, best) {
            best = 0
            for (r = 1; r <= rows; r++)
                if (covers(subject[r], path) && length(subject[r]) > length(subject[best])) best = r
            return best
        }
        function allows(r, path,   entries, n, i) {
            if (allowed[r] == "*" || covers(subject[r], path)) return 1
            n = split(allowed[r], entries, " ")
            for (i = 1; i <= n; i++)
                if (covers(entries[i], path)) return 1
            return 0
        }
        # The tree-relative form of a path, or "" when it leads out of the tree.
        function in_tree(path,   parts, n, i, depth, kept, out) {
            if (path !~ /^\//) path = ENVIRON["TREE"] "/" path
            n = split(path, parts, "/")
            depth = 0
            for (i = 1; i <= n; i++) {
                if (parts[i] == ".." && depth > 0) depth--
                else if (parts[i] !~ /^(|\.|\.\.)$/) kept[++depth] = parts[i]
            }
            out = ""
            for (i = 1; i <= depth; i++) out = out "/" kept[i]
            n = length(ENVIRON["TREE"]) + 1
            return substr(out, 1, n) == ENVIRON["TREE"] "/" ? substr(out, n + 1) : ""
        }
        # The project header an include names, as the compiler finds it: a quoted one beside the
        # including file first, then (like an angled one) from the root; "" for any other header.
        function resolve(name, quoted,   path) {
            if (quoted) {
                path = in_tree(folder(FILENAME) name)
                if (path in source) return path
            }
            path = in_tree(name)
            return path in source ? path : ""
        }
        function fail(text) {
            print text " (docs/conventions.md)"
            failed = 1
        }
        # What the targets of row r link: their own link lines, and what the targets they name
        # link PUBLIC or INTERFACE, on and on.
        function gather(r,   own, n, i) {
            split("", linked)
            n = split(targets[r], own, " ")
            for (i = 1; i <= n; i++) hand_on(own[i], direct)
            for (i = 1; i <= n; i++) delete linked[own[i]]
        }
        function hand_on(target, links,   names, n, i) {
            n = split(links[target], names, " ")
            for (i = 1; i <= n; i++)
                if (!(names[i] in linked)) {
                    linked[names[i]] = 1
                    hand_on(names[i], public)
                }
        }
        function has(list, name) {
            return index(" " list " ", " " name " ") > 0
        }
        function links_row(r, r2,   names, n, i) {
            n = split(targets[r2], names, " ")
            for (i = 1; i <= n; i++)
                if (names[i] in linked || has(targets[r], names[i])) return 1
            return 0
        }
        # A row names targets of its own folder, so that it cannot borrow the links of another
        # one: targets that the CMakeLists.txt of its folder defines, or that build a file
        # that it covers.
        function belongs(r, target,   files, n, i) {
            if ((target, folder(subject[r]) "CMakeLists.txt") in defined_in) return 1
            n = split(built[target], files, " ")
            for (i = 1; i <= n; i++)
                if (covers(subject[r], files[i])) return 1
            return 0
        }
        # Row r allows a folder of every target that its targets link, and only folders of those.
        function check_row(r,   names, n, i, k, r2, covered) {
            if (targets[r] == "") {
                fail(subject[r] ": the row names no target")
                return
            }
            n = split(targets[r], names, " ")
            for (i = 1; i <= n; i++)
                if (!(names[i] in defined))
                    fail(subject[r] ": " names[i] " is defined by no CMakeLists.txt of the tree")
                else if (!belongs(r, names[i]))
                    fail(subject[r] ": " names[i] " is defined in " defined[names[i]] ", not by " \
                         folder(subject[r]) "CMakeLists.txt, and builds none of its files")
            gather(r)
            for (k = 1; k <= ntargets; k++) {
                if (!(target_list[k] in linked)) continue
                covered = 0
                for (r2 = 1; r2 <= rows; r2++)
                    if (has(targets[r2], target_list[k]) && allows(r, subject[r2])) covered = 1
                if (!covered)
                    fail(subject[r] ": " targets[r] " links " target_list[k] \
                         ", whose folders the row does not allow")
            }
            n = split(allowed[r], names, " ")
            for (i = 1; i <= n; i++) {
                r2 = row_for(names[i])
                if (!r2) fail(subject[r] ": allows " names[i] ", which no row is for")
                else if (!links_row(r, r2))
                    fail(subject[r] ": allows " names[i] ", which " targets[r] " does not link")
            }
        }
        BEGIN {
            rows = split(ENVIRON["RULES"], lines, "\n")
            for (r = 1; r <= rows; r++) {
                split(lines[r], cells, "\t")
                subject[r] = cells[1]
                targets[r] = cells[2]
                allowed[r] = cells[3]
                n = split(targets[r], names, " ")
                for (i = 1; i <= n; i++)
                    if (!(names[i] in listed)) {
                        listed[names[i]] = 1
                        target_list[++ntargets] = names[i]
                    }
            }
            n = split(ENVIRON["LINKS"], lines, "\n")
            for (i = 1; i <= n; i++) {
                split(lines[i], words, " ")
                if (words[1] == "src") {
                    built[words[2]] = built[words[2]] " " in_tree(words[3])
                    continue
                }
                if (words[1] == "def") {
                    # A target defined in each branch of an if() is named once, where it is.
                    t = words[2]
                    if (!((t, words[3]) in defined_in))
                        defined[t] = defined[t] (defined[t] == "" ? "" : ", ") words[3]
                    defined_in[t, words[3]] = 1
                    continue
                }
                direct[words[1]] = direct[words[1]] " " words[3]
                if (words[2] == "public") public[words[1]] = public[words[1]] " " words[3]
            }
            for (i = 1; i < ARGC; i++) {
                source[ARGV[i]] = 1
                if (!row_for(ARGV[i])) fail(ARGV[i] ": its folder has no row")
            }
        }
        FNR == 1 { row = row_for(FILENAME) }
        row && /^[ \t]*#[ \t]*include[ \t]*[<"]/ {
            name = $0
            sub(/^[ \t]*#[ \t]*include[ \t]*/, "", name)
            quoted = substr(name, 1, 1) == "\""
            name = substr(name, 2)
            name = substr(name, 1, index(name, quoted ? "\"" : ">") - 1)
            header = resolve(name, quoted)
            written = quoted ? "\"" name "\"" : "<" name ">"
            written = written == "\"" header "\"" ? "" : " (as " written ")"
            if (header != "" && !allows(row, header))
                fail(FILENAME ": includes " header written ", which " subject[row] " may not use")
        }
        END {
            for (r = 1; r <= rows; r++)
                if (allowed[r] != "*") check_row(r)
            exit failed
        }' "${sources[@]}"
}

# tidy_sources <build dir> <pattern>: how many sources of the compile database the pattern takes,
# each counted once, as run-clang-tidy counts them.
tidy_sources() {
    grep -oE '"file": *"[^"]*"' "$1/compile_commands.json" | sed -E 's/^"file": *"//; s/"$//' |
        sort -u | grep -cE "$2" || true
}

# tidy_progress <total>: a line every ten sources that run-clang-tidy has finished (it writes
# each one's command line as it finishes), so that a long check does not look like a hang.
tidy_progress() {
    local line done=0
    # read, not awk: mawk reads a pipe in blocks, and would print the lines only at the end.
    while IFS= read -r line; do
        [[ "$line" == clang-tidy* ]] || continue
        done=$((done + 1))
        if ((done % 10 == 0 || done == $1)); then
            echo "clang-tidy: $done of $1 sources checked"
        fi
    done
}

case "${1:-}" in
includes)
    cd "${2:-$root}"
    check_includes
    ;;
format)
    mapfile -d '' sources < <(list_sources)
    # An empty list would pass unchecked, so a failed listing or one that found nothing fails.
    if ! wait $! || [ ${#sources[@]} -eq 0 ]; then
        echo "no C++ sources listed under $root" >&2
        exit 1
    fi
    clang-format --dry-run -Werror "${sources[@]}"
    ;;
tidy)
    build_dir="${2:?usage: check-style.sh tidy <build dir>}"
    log="$build_dir/clang-tidy.log"
    project="^$root/(audio|bench|common|console|core|detection|driver|fuzz|platform|tests)/"
    total="$(tidy_sources "$build_dir" "$project")"
    run-clang-tidy -p "$build_dir" -j "$jobs" -quiet "$project" 2>&1 | tee "$log" |
        tidy_progress "$total" || {
        grep -E "(warning|error):" "$log" | sort -u || true
        echo "clang-tidy reported the findings above (full output: $log)"
        exit 1
    }
    ;;
*)
    echo "usage: check-style.sh format | tidy <build dir> | includes [<tree>]"
    exit 2
    ;;
esac
