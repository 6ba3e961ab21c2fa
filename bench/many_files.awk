# The many-files table from bench/many_files.sh's measurements: the median
# wall and CPU (user + system) seconds of each command, and the ratios the
# targets name: Tavol's wall time against the one-thread processes side by
# side and against flac, and on the album against the run of one file after
# another.
#   awk -f bench/many_files.awk many_files.tsv
BEGIN { FS = "\t" }
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) {
        t = a[i]
        for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]
        a[j + 1] = t
    }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
NR == 1 { next }
{
    key = $3 SUBSEP $4 SUBSEP $2
    if (!(key in wall)) { order[++keys] = key }
    wall[key] = wall[key] " " $5
    cpu[key] = cpu[key] " " ($6 + $7)
    bytes[key] = $8
}
END {
    print "| corpus | level | command | wall s | CPU s | output bytes | wall vs tavol |"
    print "|---|---|---|---|---|---|---|"
    for (i = 1; i <= keys; i++) {
        split(order[i], k, SUBSEP)
        w[order[i]] = median(wall[order[i]])
        if (k[3] ~ /^tavol -j/) tavol[k[1] SUBSEP k[2]] = w[order[i]]
    }
    for (i = 1; i <= keys; i++) {
        split(order[i], k, SUBSEP)
        t = tavol[k[1] SUBSEP k[2]]
        printf "| %s | %s | %s | %.3f | %.3f | %d | %s |\n", k[1], k[2], k[3], w[order[i]],
            median(cpu[order[i]]), bytes[order[i]], (t > 0 ? sprintf("%.2f", w[order[i]] / t) : "-")
    }
    print ""
    print "Targets (Tavol's wall time): clips, at most 1.3 x the one-thread processes and at"
    print "least 3 x faster than flac; album, at most 0.5 x one file after another."
    print ""
    for (i = 1; i <= keys; i++) {
        split(order[i], k, SUBSEP)
        t = tavol[k[1] SUBSEP k[2]]
        if (k[3] ~ /^tavol -j/ || t <= 0) continue
        if (k[3] ~ /one-thread/) printf "- %s %s: Tavol %.2f x the one-thread processes' wall time\n", k[1], k[2], t / w[order[i]]
        if (k[3] ~ /^flac/) printf "- %s %s: Tavol %.2f x faster than flac\n", k[1], k[2], w[order[i]] / t
        if (k[3] ~ /^before/) printf "- %s %s: Tavol %.2f x the wall time of one file after another\n", k[1], k[2], t / w[order[i]]
    }
}
