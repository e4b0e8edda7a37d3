# The sources live in subfolders of src/ (one per subsystem), which R CMD
# check does not look into: without this file it warns that src/ has no
# source files. This does what R CMD INSTALL does by default, except that
# stripping follows _R_SHLIB_STRIP_ only (the --strip flag does not reach
# this script).
files <- Sys.glob(paste0("*", SHLIB_EXT))
dest <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(dest, recursive = TRUE, showWarnings = FALSE)
file.copy(files, dest, overwrite = TRUE)
if (file.exists("symbols.rds"))
    file.copy("symbols.rds", dest, overwrite = TRUE)
strip <- Sys.getenv("R_STRIP_SHARED_LIB")
if (tolower(Sys.getenv("_R_SHLIB_STRIP_", "false")) %in% c("1", "yes", "true") &&
    nzchar(strip))
    system(paste(c(strip, shQuote(file.path(dest, files))), collapse = " "))
if (!WINDOWS)
    Sys.chmod(file.path(dest, files), "755")
