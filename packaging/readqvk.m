function varargout = readqvk(varargin)
%READQVK  Read a QVT image file (the module behind READQVT).
%   S = READQVK(FILENAME) reads the QVT image file FILENAME and returns the
%   same 1-by-1 structure of 24 fields as READQVT: the pixels as a double
%   matrix in the field Data, the sizes, the image type, the X, Y and
%   intensity scales with their units and labels, the date, the time and
%   every attribute of the file as text.  See "help readqvt" for the fields.
%
%   READQVK is the compiled module itself.  When it cannot read the file it
%   prints one error line, "ReadQVT (lib) error #N: " and the message of
%   code N (without a line end), and returns nothing.  READQVT calls it and
%   turns such a failure into an error with an identifier by its cause,
%   which scripts can catch; most programs should call READQVT.
%
%   READQVK without an argument shows the help of READQVT.
%
%   This file holds the help of the module.  The module (readqvk.mex in GNU
%   Octave, readqvk.<mexext> in MATLAB) sits in the same folder and is run
%   in its place.  The Octave package builds it when it is installed, and
%   cmake --install installs it built; the MATLAB folder of a release
%   brings the script build_readqvk, which builds it there once where no
%   module for the platform comes with the folder.
%
%   The Octave package and the MATLAB folder bring four sample files,
%   rings_raw.qvt, rings_packed.qvt, waves_compressed.qvt and
%   beads_stack.qvt (2 depths by 3 frames, Z in um and T in s), in the
%   folder samples beside this file:
%       folder = fullfile(fileparts(which('readqvt')), 'samples');
%       s = readqvt(fullfile(folder, 'rings_raw.qvt'));
%       stack = readqvt(fullfile(folder, 'beads_stack.qvt'), 'Planes', [4 1]);
%
%   Example:
%       s = readqvk('image.qvt');
%       imagesc(s.Data');  axis image;  colorbar;
%
%   readqvk @QVT_VERSION@, MIT licence.
%
%   See also READQVT.

% Reached only when the module is missing beside this file.  Only the
% MATLAB folder has the build script; elsewhere the install is incomplete.
here = fileparts(mfilename('fullpath'));
if exist(fullfile(here, 'build_readqvk.m'), 'file')
  error('readqvk:notBuilt', 'The readqvk module is not built in %s: run build_readqvk there once.', here);
end
error('readqvk:notBuilt', ['The readqvk module is missing in %s: install the package again ' ...
      '(pkg install), or build and install readqvk with CMake.'], here);
end

% Tests of the module on files written here, field by field: a 256-byte
% header (pack mode at offset 2, image type at 4, a reserved word at 6,
% then the sizes nx, ny, nz, nf as 32-bit integers from offset 8), then
% nx*ny little-endian 16-bit pixels.

%!function file = write_raw_file (nx, ny, pixels)
%!  file = [tempname() '.qvt'];
%!  fid = fopen (file, 'w', 'ieee-le');
%!  fwrite (fid, [0 0 -4 0], 'int16');
%!  fwrite (fid, [nx ny 1 1], 'int32');
%!  fwrite (fid, zeros (1, 256 - 24), 'uint8');
%!  fwrite (fid, pixels, 'uint16');
%!  fclose (fid);
%!endfunction

%!test
%! nx = 5;
%! ny = 3;
%! pixels = reshape ([0:nx*ny-2, 65535], nx, ny);
%! file = write_raw_file (nx, ny, pixels);
%! s = readqvk (file);
%! delete (file);
%! assert (isstruct (s));
%! assert (numel (fieldnames (s)), 24);
%! assert (s.Data, pixels);
%! assert (class (s.Data), 'double');
%! assert ([s.Nx s.Ny s.Nz s.Nf], [nx ny 1 1]);
%! assert (s.IsFloat, 0);
%! assert (s.IType, -4);
%! assert (s.Source, file);
%! assert (s.ScaleX, [1; 0]);
%! assert (s.UnitI, 'counts');

%!test
%! file = write_raw_file (4, 2, 1:8);
%! s = readqvt (file);
%! delete (file);
%! assert (s.Data, reshape (1:8, 4, 2));

%!test
%! file = [tempname() '.qvt'];
%! printed = evalc ('readqvk (file)');
%! assert (strncmp (printed, 'ReadQVT (lib) error #1: ', 24));

%!test
%! file = write_raw_file (4, 2, 1:8);
%! fid = fopen (file, 'r+');
%! fseek (fid, 2, 'bof');
%! fwrite (fid, 7, 'int16');
%! fclose (fid);
%! printed = evalc ('readqvk (file)');
%! delete (file);
%! assert (strncmp (printed, 'ReadQVT (lib) error #3: ', 24));

%!test
%! text = help ('readqvk');
%! assert (~isempty (strfind (text, 'READQVT')));
%! assert (isempty (strfind (text, ['@READQVK' '_VERSION@'])));
%! assert (~isempty (regexp (text, 'readqvk [0-9]+\.[0-9]+\.[0-9]+', 'once')));
