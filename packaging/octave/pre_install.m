function pre_install(desc)
% Run by Octave's pkg before it builds the package.  Stops with the Debian
% packages to install when a tool the build needs is missing: make, Octave's
% mkoctfile, the C++ compiler or zlib's headers.  A binary package (made by
% "pkg build", without src/Makefile) has nothing to build and needs none.
if ~exist(fullfile('src', 'Makefile'), 'file')
  return;
end
hint = 'apt-get install build-essential octave-dev zlib1g-dev';
[status, output] = system('command -v make');
if status ~= 0
  error('readqvk:cannotBuild', ...
        '%s %s cannot be built: make is not installed: install the Debian package make (%s)', ...
        desc.name, desc.version, hint);
end
mkoctfile = fullfile(OCTAVE_HOME, 'bin', 'mkoctfile');
if ~exist(mkoctfile, 'file')
  error('readqvk:cannotBuild', ...
        '%s %s cannot be built: %s is missing: install the Debian package octave-dev (%s)', ...
        desc.name, desc.version, mkoctfile, hint);
end
[status, output] = system(sprintf('make --no-print-directory -C src check MKOCTFILE=''%s'' 2>&1', mkoctfile));
if status ~= 0
  % make's own line about the failed target says nothing more.
  output = regexprep(output, 'make(\[[0-9]+\])?: \*\*\*[^\n]*', '');
  error('readqvk:cannotBuild', '%s %s cannot be built: %s', desc.name, desc.version, strtrim(output));
end
end
