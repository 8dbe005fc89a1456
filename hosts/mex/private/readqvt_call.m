function varargout = readqvt_call(varargin)
% readqvt_call(name, pixels, native, planes): readqvt_mex with as many outputs
% as asked for (the third is the failure, empty for none). An error the host
% raises itself (Octave's when memory runs out, which comes without a code)
% is given as a failure of code 0, as the entry gives its own.
varargout = cell(1, nargout);
try
  [varargout{:}] = readqvt_mex(varargin{:});
catch raised
  % The host puts the entry's name in front of the message.
  message = regexprep(raised.message, '^(error: )?readqvt_mex: ', '');
  failure = struct('identifier', raised.identifier, 'message', message, 'code', 0);
  varargout = {[], true, failure, []};
  varargout = varargout(1:nargout);
end
