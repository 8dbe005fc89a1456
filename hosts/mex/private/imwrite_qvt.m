function imwrite_qvt(varargin)
% Without a writer, imwrite would fail with an indexing error of its own.
error('readqvk:cannotWrite', 'imwrite: readqvk reads QVT files and cannot write them.');
end
