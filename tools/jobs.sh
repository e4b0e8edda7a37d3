# Sourced by the tools that build the package with R CMD INSTALL: under
# make -j (as in `make test`) the compiler jobs come from make's job server,
# whose MAKEFLAGS R passes on to its own make; run alone, JOBS of them.
case "${MAKEFLAGS:-}" in
    *jobserver*) ;;
    *) export MAKEFLAGS="-j${JOBS:-2}" ;;
esac
