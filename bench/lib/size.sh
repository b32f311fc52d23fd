# Sourced by the benchmark scripts.
#
# size_bytes SIZE: the bytes in SIZE as the server reads a size (an upper-case
# unit is a power of 1024, a lower-case one a power of 1000); fails on
# anything else.
size_bytes() {
  awk -v s="$1" 'BEGIN {
    u = substr(s, length(s)); n = s; p = index("kmgtpe", tolower(u))
    if (p) n = substr(s, 1, length(s) - 1)
    if (n !~ /^[0-9]+(\.[0-9]+)?$/) exit 1
    m = 1; for (i = 0; i < p; i++) m *= (u == tolower(u) ? 1000 : 1024)
    printf "%.0f\n", n * m }'
}
