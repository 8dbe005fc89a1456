function save_samples(sampleFolder, matFile)
% Reads every sample file of SAMPLEFOLDER with the readqvt on the path and
% saves the structures, one variable per file, in MATFILE.
files = dir(fullfile(sampleFolder, '*.qvt'));
if isempty(files)
  error('save_samples:none', 'no .qvt files in %s', sampleFolder);
end
samples = struct();
for k = 1:numel(files)
  [~, name] = fileparts(files(k).name);
  samples.(name) = readqvt(fullfile(sampleFolder, files(k).name));
end
save('-binary', matFile, 'samples');
fprintf('%d samples read by %s\n', numel(files), which('readqvt'));
end
