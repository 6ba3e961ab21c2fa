# Turns the benchmark's measurements into its tables (Markdown), or with
# -v chart=1 into the chart's data. Reads corpus.tsv, then runs.tsv, both
# written by bench/run.sh. Medians over the runs; sizes from the first run.
#   awk -f bench/report.awk [-v chart=1] corpus.tsv runs.tsv

BEGIN {
    FS = "\t"
    source["music"] = "drascula-music: the game's soundtrack (Vorbis), decoded with oggdec"
    source["high"] = "singularity-music: the game's soundtrack (Vorbis), decoded with oggdec"
    source["speech"] = "fillets-ng-data-cs: the game's recorded Czech dialogue, clips joined"
    source["multi"] = "drascula-music: three tracks side by side, as long as the shortest"
    source["orch"] = "musescore3-common: string and brass demo scores, played by fluidsynth with fluid-soundfont-gm"
    source["tracker"] = "fb-music-high and tecnoballz-data: game music modules (XM, MOD), mixed by xmp"
    source["high24"] = "drascula-music and singularity-music tracks at 24 bits, dither in the low 8 bits"
    source["padded24"] = "singularity-music: the 48 kHz track at 24 bits, the low 8 bits zero"
}

FNR == 1 { next }

# corpus.tsv: class, label, file, WAV bytes, audio seconds, bits per sample
FILENAME == ARGV[1] {
    if (!($1 in label)) { classes[++nclasses] = $1; label[$1] = $2; bits[$1] = $6 }
    else if (bits[$1] != $6) bits[$1] = "mixed"
    if (!($6 in width_seen)) { width_seen[$6] = 1; widths[++nwidths] = $6 }
    class_files[$1]++
    class_wav[$1] += $4
    class_seconds[$1] += $5
    total_wav += $4
    total_seconds += $5
    next
}

# runs.tsv: run, config, encoder, level, key, threads, class, file, wall,
# user, sys, peak RSS KiB, bytes
{
    run = $1; c = $2
    if (!(c in enc)) {
        configs[++nconfigs] = c
        enc[c] = $3; level[c] = $4; key[c] = $5; thr[c] = $6
    }
    if (!((c, run) in seen)) { seen[c, run] = 1; runs[c] = runs[c] " " run }
    wall[c, run] += $9
    cpu[c, run] += $10 + $11
    if ($12 > rss[c, run]) rss[c, run] = $12
    class_wall[c, $7, run] += $9
    class_cpu[c, $7, run] += $10 + $11
    width_wall[c, bits[$7], run] += $9
    if (run == 1 && $13 != "-") { bytes[c] += $13; class_bytes[c, $7] += $13 }
}

function median(list,    v, n, i, j, x) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) {
        x = v[i] + 0
        for (j = i - 1; j >= 1 && v[j] + 0 > x; j--) v[j + 1] = v[j]
        v[j + 1] = x
    }
    if (n % 2) return v[(n + 1) / 2]
    return (v[n / 2] + v[n / 2 + 1]) / 2
}

# The median over the runs of one configuration of the table t: "wall",
# "cpu", "rss", a class name for that class's wall time, "cpu " and a class
# name for its CPU time, or "width " and a sample width for the wall time
# of all classes of that width.
function med(c, t,    list, r, n, i) {
    n = split(runs[c], r, " ")
    list = ""
    for (i = 1; i <= n; i++) {
        if (t == "wall") list = list " " wall[c, r[i]]
        else if (t == "cpu") list = list " " cpu[c, r[i]]
        else if (t == "rss") list = list " " rss[c, r[i]]
        else if (t ~ /^cpu /) list = list " " class_cpu[c, substr(t, 5), r[i]]
        else if (t ~ /^width /) list = list " " width_wall[c, substr(t, 7), r[i]]
        else list = list " " class_wall[c, t, r[i]]
    }
    return median(list)
}

function secs(x) { return x < 10 ? sprintf("%.3f", x) : sprintf("%.1f", x) }
function speed(x) { return x < 100 ? sprintf("%.1f×", x) : sprintf("%.0f×", x) }

# The flac row a Tavol row compares with: the same level key and thread count.
function peer(c,    i, d) {
    for (i = 1; i <= nconfigs; i++) {
        d = configs[i]
        if (enc[d] == "flac" && key[d] == key[c] && thr[d] == thr[c]) return d
    }
    return ""
}

# The same encoder and level on one thread.
function single(c,    i, d) {
    for (i = 1; i <= nconfigs; i++) {
        d = configs[i]
        if (enc[d] == enc[c] && level[d] == level[c] && thr[d] == 1) return d
    }
    return ""
}

# An encoding of the size-against-speed kind: not the floor, a decoder or
# an encoder that verifies.
function encoding(c) { return c != floor_cfg && level[c] != "-d" && level[c] !~ /-V/ }

# The Tavol levels, on the thread count of the flac row f, whose output of
# the class cl ("all": the whole corpus) is no larger and whose wall time is
# no longer: "none" if there is none.
function covered(f, cl,    i, t, list) {
    list = ""
    for (i = 1; i <= nconfigs; i++) {
        t = configs[i]
        if (enc[t] != "tavol" || !encoding(t) || thr[t] != thr[f]) continue
        if (cl == "all" ? bytes[t] <= bytes[f] && w[t] <= w[f] \
                        : class_bytes[t, cl] <= class_bytes[f, cl] && cw[t, cl] <= cw[f, cl])
            list = list (list == "" ? "" : " ") level[t]
    }
    return list == "" ? "none" : list
}

END {
    for (i = 1; i <= nconfigs; i++) {
        c = configs[i]
        if (enc[c] == "floor") floor_cfg = c
        w[c] = med(c, "wall"); u[c] = med(c, "cpu"); m[c] = med(c, "rss")
        for (k = 1; k <= nclasses; k++) {
            cl = classes[k]
            cw[c, cl] = med(c, cl)
            cu[c, cl] = med(c, "cpu " cl)
        }
    }
    if (chart) {
        # class ("all" for the whole corpus), series, speed (x real time),
        # compression ratio, label
        for (i = 1; i <= nconfigs; i++) {
            c = configs[i]
            # Decoding and verifying have no place on a chart of size against speed.
            if (!encoding(c)) continue
            series = enc[c] (thr[c] == 1 ? "1" : "N")
            printf "all\t%s\t%.6g\t%.6g\t%s\n", series, total_seconds / w[c], bytes[c] / total_wav, level[c]
            for (k = 1; k <= nclasses; k++) {
                cl = classes[k]
                printf "%s\t%s\t%.6g\t%.6g\t%s\n", cl, series, class_seconds[cl] / cw[c, cl],
                    class_bytes[c, cl] / class_wav[cl], level[c]
            }
        }
        exit
    }
    floor_wall = w[floor_cfg]

    print "Corpus (the serial floor: `bench/serial_floor` reading the class's WAV files and taking the"
    print "MD5 of their samples at their width, the part of an encode that must run in stream order):"
    print ""
    print "| class | folder | bits | files | minutes | WAV MB | serial floor s | floor MB/s | from the Debian package |"
    print "|---|---|---|---|---|---|---|---|---|"
    for (k = 1; k <= nclasses; k++) {
        cl = classes[k]
        printf "| %s | %s | %s | %d | %.1f | %.1f | %s | %.0f | %s |\n", label[cl], cl, bits[cl],
            class_files[cl], class_seconds[cl] / 60, class_wav[cl] / 1e6, secs(cw[floor_cfg, cl]),
            class_wav[cl] / 1e6 / cw[floor_cfg, cl], source[cl]
    }
    printf "| all | | | | %.1f | %.1f | %s | %.0f | |\n", total_seconds / 60, total_wav / 1e6,
        secs(floor_wall), total_wav / 1e6 / floor_wall
    print ""
    print "Whole corpus. Size = output bytes ÷ WAV bytes; CPU = user + system seconds; speed = audio"
    print "seconds ÷ wall seconds; scaling = wall ÷ (one-thread CPU ÷ threads): 1.0 is perfect, the thread count no gain;"
    print "the last four columns divide Tavol's figure by the matching flac row's (-99 against"
    print "-8 -e -p, one thread against one, N against -j N). The -V rows encode with verification"
    print "(compare them with the same level without it); the -d rows decode every file as flac -8"
    print "wrote it back to WAV (size: WAV bytes written ÷ WAV bytes)."
    print ""
    print "| encoder | level | threads | size | CPU s | wall s | speed | peak RSS MiB | wall ÷ floor | scaling | wall vs flac | CPU vs flac | RSS vs flac | size vs flac |"
    print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= nconfigs; i++) {
        c = configs[i]
        if (c == floor_cfg) continue
        scaling = "-"
        s = single(c)
        if (thr[c] != 1 && s != "") scaling = sprintf("%.2f", w[c] / (u[s] / thr[c]))
        vs = "| - | - | - | -"
        p = enc[c] == "tavol" ? peer(c) : ""
        if (p != "")
            vs = sprintf("| %.2f | %.2f | %.2f | %.4f", w[c] / w[p], u[c] / u[p], m[c] / m[p],
                         bytes[c] / bytes[p])
        printf "| %s | %s | %s | %.4f | %s | %s | %s | %.1f | %.2f | %s %s |\n", enc[c], level[c],
            thr[c], bytes[c] / total_wav, secs(u[c]), secs(w[c]), speed(total_seconds / w[c]),
            m[c] / 1024, w[c] / floor_wall, scaling, vs
    }
    print ""
    print "Covered by: for each flac setting, the Tavol levels on the same thread count that are no"
    print "larger and no slower on the class (output bytes, median wall time), or none."
    print ""
    head = "| flac | threads |"
    rule = "|---|---|"
    for (k = 1; k <= nclasses; k++) { head = head " " classes[k] " |"; rule = rule "---|" }
    print head " all |"
    print rule "---|"
    cells = 0; open_cells = 0
    for (i = 1; i <= nconfigs; i++) {
        f = configs[i]
        if (enc[f] != "flac" || !encoding(f)) continue
        line = sprintf("| %s | %s |", level[f], thr[f])
        for (k = 1; k <= nclasses + 1; k++) {
            x = covered(f, k <= nclasses ? classes[k] : "all")
            cells++
            if (x == "none") { open_cells++; x = "**none**" }
            line = line " " x " |"
        }
        print line
    }
    print ""
    printf "%d of %d answered.\n", cells - open_cells, cells
    print ""
    # Every Tavol level against flac's smallest setting, on one thread.
    best = ""
    for (i = 1; i <= nconfigs; i++) {
        c = configs[i]
        if (enc[c] == "flac" && key[c] == "99" && thr[c] == 1) best = c
    }
    if (best != "") {
        printf "Against flac %s on one thread, class by class: size ÷ its size, wall ÷ its wall.\n", level[best]
        print ""
        head = "| level |"
        rule = "|---|"
        for (k = 1; k <= nclasses; k++) { head = head " " classes[k] " |"; rule = rule "---|" }
        print head " all |"
        print rule "---|"
        for (i = 1; i <= nconfigs; i++) {
            c = configs[i]
            if (enc[c] != "tavol" || !encoding(c) || thr[c] != 1) continue
            line = sprintf("| %s |", level[c])
            for (k = 1; k <= nclasses; k++) {
                cl = classes[k]
                line = line sprintf(" %.4f, %.3f |", class_bytes[c, cl] / class_bytes[best, cl],
                                    cw[c, cl] / cw[best, cl])
            }
            print line sprintf(" %.4f, %.3f |", bytes[c] / bytes[best], w[c] / w[best])
        }
        print ""
    }
    print "Wall ÷ the serial floor of the class, at the class's width; then of all classes of one"
    print "width together, and of the whole corpus:"
    print ""
    head = "| encoder | level | threads |"
    rule = "|---|---|---|"
    for (k = 1; k <= nclasses; k++) { head = head " " classes[k] " |"; rule = rule "---|" }
    for (k = 1; k <= nwidths; k++) { head = head " " widths[k] "-bit |"; rule = rule "---|" }
    print head " all |"
    print rule "---|"
    for (k = 1; k <= nwidths; k++) width_floor[k] = med(floor_cfg, "width " widths[k])
    for (i = 1; i <= nconfigs; i++) {
        c = configs[i]
        if (c == floor_cfg) continue
        line = sprintf("| %s | %s | %s |", enc[c], level[c], thr[c])
        for (k = 1; k <= nclasses; k++)
            line = line sprintf(" %.2f |", cw[c, classes[k]] / cw[floor_cfg, classes[k]])
        for (k = 1; k <= nwidths; k++)
            line = line sprintf(" %.2f |", med(c, "width " widths[k]) / width_floor[k])
        print line sprintf(" %.2f |", w[c] / floor_wall)
    }
    for (k = 1; k <= nclasses; k++) {
        cl = classes[k]
        print ""
        printf "### %s (%s, %s-bit, %.1f min)\n", label[cl], cl, bits[cl], class_seconds[cl] / 60
        print ""
        printf "![%s: compressed size against speed](chart_%s.png)\n", label[cl], cl
        print ""
        print "| encoder | level | threads | size | CPU s | wall s | speed | wall ÷ floor | size vs flac | wall vs flac | covered by |"
        print "|---|---|---|---|---|---|---|---|---|---|---|"
        for (i = 1; i <= nconfigs; i++) {
            c = configs[i]
            if (c == floor_cfg) continue
            p = enc[c] == "tavol" ? peer(c) : ""
            vs = p == "" ? "- | -" : sprintf("%.4f | %.2f", class_bytes[c, cl] / class_bytes[p, cl],
                                              cw[c, cl] / cw[p, cl])
            cov = enc[c] == "flac" && encoding(c) ? covered(c, cl) : "-"
            printf "| %s | %s | %s | %.4f | %s | %s | %s | %.2f | %s | %s |\n", enc[c], level[c], thr[c],
                class_bytes[c, cl] / class_wav[cl], secs(cu[c, cl]), secs(cw[c, cl]),
                speed(class_seconds[cl] / cw[c, cl]), cw[c, cl] / cw[floor_cfg, cl], vs, cov
        }
    }
}
