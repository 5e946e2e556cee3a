# A file the planted page names by its path and by its bare name; it is never run.
