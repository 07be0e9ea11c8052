# An FTP server for the interop tests (pyftpdlib): serves one folder to one
# user on a listening socket that the test made and handed over by number.
#   ftp_server.py <fd> <folder> <user> <password> [<cert> <key>]
# With a certificate the server requires explicit TLS on the control and
# the data channels; without one it speaks plain FTP only.
import socket
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


class EagerTLSDataHandler(TLS_DTPHandler):
    """libcurl starts the data channel's TLS handshake as soon as the data
    connection stands, before the transfer command arrives; the stock
    handler takes early bytes for a hang-up and drops the connection."""

    def readable(self):
        if self._ssl_accepting or self._ssl_want_read:
            return True
        return super().readable()


def main():
    fd, folder, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, folder, perm="elradfmwMT")
    if len(sys.argv) > 6:
        handler = TLS_FTPHandler
        handler.certfile = sys.argv[5]
        handler.keyfile = sys.argv[6]
        handler.tls_control_required = True
        handler.tls_data_required = True
        handler.dtp_handler = EagerTLSDataHandler
    else:
        handler = FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = None
    handler.masquerade_address = None
    listener = socket.socket(fileno=fd)
    server = FTPServer(listener, handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
