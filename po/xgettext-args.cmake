# xgettext's options, shared by the build and the check in the tests.
set(QUORVEL_POT_ARGS
  --from-code=UTF-8 --language=C++ --keyword=_ --keyword=N_ --add-comments=TRANSLATORS:
  --package-name=Quorvel --msgid-bugs-address=translations@quorvel.invalid --sort-by-file)
# The shell's folders, whose every source that marks a string xgettext reads.
set(QUORVEL_POT_FOLDERS app web agent launch core replies account)
