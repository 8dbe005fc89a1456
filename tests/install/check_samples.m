function check_samples(sampleFolder, matFile, expectedFolder)
% Reads every sample file of SAMPLEFOLDER with the readqvt on the path, which
% must come from EXPECTEDFOLDER (with readqvk beside it as a module), and
% fails unless each structure equals the one saved in MATFILE by
% save_samples from the build tree.  Source is compared by the file's name,
% so that the copies of the samples an archive brings are checked too.
where = which('readqvt');
if ~strncmp(where, expectedFolder, numel(expectedFolder))
  error('check_samples:wrongReadqvt', 'readqvt is %s, not under %s', where, expectedFolder);
end
module = which('readqvk');
[~, ~, extension] = fileparts(module);
if ~strncmp(module, expectedFolder, numel(expectedFolder)) || ~strncmp(extension, '.mex', 4)
  error('check_samples:wrongModule', 'readqvk is "%s", not a module under %s', module, expectedFolder);
end
saved = load(matFile);
names = fieldnames(saved.samples);
files = dir(fullfile(sampleFolder, '*.qvt'));
if numel(files) ~= numel(names) || isempty(names)
  error('check_samples:count', '%d sample files, %d saved structures', numel(files), numel(names));
end
for k = 1:numel(names)
  s = readqvt(fullfile(sampleFolder, [names{k} '.qvt']));
  [~, name, extension] = fileparts(s.Source);
  if ~strcmp([name extension], [names{k} '.qvt'])
    error('check_samples:source', 'Source is %s, not that of %s.qvt', s.Source, names{k});
  end
  s.Source = saved.samples.(names{k}).Source;
  if ~isequal(s, saved.samples.(names{k}))
    error('check_samples:different', '%s reads differently through %s', names{k}, where);
  end
  if ~isequal(fieldnames(s), fieldnames(saved.samples.(names{k})))
    error('check_samples:fields', '%s: the fields differ', names{k});
  end
end
fprintf('%d samples equal through %s\n', numel(names), where);
end
