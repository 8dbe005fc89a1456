function check_imformats(sampleFolder, expectedFolder, register)
% Checks that imread and imfinfo open every sample file of SAMPLEFOLDER
% through the readqvk_imformats of EXPECTEDFOLDER: imread gives readqvt's
% native read of the first plane as rows = lines, imfinfo one element per
% plane with the sizes.  REGISTER true calls readqvk_imformats() first, as
% a MATLAB user does; false expects the format registered already (pkg
% load).  The format is left registered.
where = which('readqvk_imformats');
if ~strncmp(where, expectedFolder, numel(expectedFolder))
  error('check_imformats:wrongFunction', 'readqvk_imformats is "%s", not under %s', where, expectedFolder);
end
if register
  readqvk_imformats();
end
if isempty(fieldnames(imformats('qvt')))
  error('check_imformats:notRegistered', 'imformats has no qvt');
end
files = dir(fullfile(sampleFolder, '*.qvt'));
if isempty(files)
  error('check_imformats:noSamples', 'no sample file in %s', sampleFolder);
end
for k = 1:numel(files)
  file = fullfile(sampleFolder, files(k).name);
  s = readqvt(file, 'Class', 'native', 'Planes', 1);
  if ~isequal(imread(file), s.Data.')
    error('check_imformats:imread', 'imread of %s is not readqvt''s first plane', file);
  end
  info = imfinfo(file);
  if numel(info) ~= s.Nz * s.Nf || info(1).Width ~= s.Nx || info(1).Height ~= s.Ny
    error('check_imformats:imfinfo', 'imfinfo of %s does not give its sizes', file);
  end
end
fprintf('%d samples through imread and imfinfo from %s\n', numel(files), where);
end
